// Taking back a reader of our protocol that has gone (unplugged, hung up)
// and come back: one look for its identity, and where it is there, no
// other program holds it and it answers identify as our reader, its line,
// open. Nothing waits for it to come, and a reader that is not there costs
// a look at sysfs or at the listed path, with no byte sent to any port.
#ifndef RFDLL_TAKEBACK_H
#define RFDLL_TAKEBACK_H

#include "identity.h"
#include "serialline.h"

#include <functional>
#include <string>

namespace rfdll {

struct TakeBack {
    OwnedLine line;         // open, identified; none when it is not back
    std::string path;       // the node it was found at
    std::string device;     // its checkDevice() id
    std::uint16_t seq = 0;  // the sequence number identify used
    std::string why;        // when it is not back: why, in words
};

// Looks for the reader with identity once, and opens and identifies it by
// deadline, identify's sequence number the one after seq. ours(device)
// tells whether this library has a live connection to that device already:
// such a port is not taken again. A port that another program holds (the
// rules of auto_open), that is no terminal, or whose answer is not our
// reader's, is left as it was found.
TakeBack takeBackLine(const ReaderIdentity &identity, std::uint16_t seq, Clock::time_point deadline,
                      const std::function<bool(const std::string &device)> &ours);

// The same for a PN532 on a serial port: found and free as above, and
// there a PN532 that answers the probe's PN532 check (not identify) with
// identity's firmware. The line is left open for libnfc to open the chip
// next; seq is not used.
TakeBack takeBackPn532(const ReaderIdentity &identity, Clock::time_point deadline,
                       const std::function<bool(const std::string &device)> &ours);

}  // namespace rfdll

#endif  // RFDLL_TAKEBACK_H
