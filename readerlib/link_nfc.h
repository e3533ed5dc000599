// Opening the readers of the PN53x family that libnfc drives (link_nfc.cpp
// on Linux; link_nonfc.cpp where there is none): a PN532 that the probe found
// on a serial port, and USB readers. Each of these is over by its budget's
// end, whatever the reader does.
#ifndef RFDLL_LINK_NFC_H
#define RFDLL_LINK_NFC_H

#include "budget.h"
#include "link.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rfdll {

struct Opened {
    std::unique_ptr<Link> link;
    std::string name;       // the reader's name, for the trace
    std::string why;        // with no link: why not
    std::int32_t code = 0;  // with no link: the code for the caller
};

// The PN532 the probe found on path, over line (which the link keeps, to
// hold the port's lock and its settings); firmware as the probe gave it,
// which a take-back asks for again (see Link::takeBack).
Opened openPn532(OwnedLine line, const std::string &path, const std::string &firmware, const Budget &budget);

// Whether there are USB readers to look for at all on this platform.
bool usbReadersSupported();

struct UsbReaders {
    enum class Outcome {
        Listed,    // libnfc listed them (there may be none)
        NotAsked,  // libnfc could not be asked (its bridge did not start)
        Failed,    // libnfc was asked, and gave no list
        NoneHere,  // nothing to ask: no USB device files, or a build that drives none
    };
    Outcome outcome = Outcome::NoneHere;
    std::vector<std::string> names;  // by a name to open them with
    std::string note;                // what was done, in words
};
UsbReaders usbReaders(const Budget &budget);

// The same listing in two steps, so that it runs while auto_open probes the
// serial ports: begun now, its result waited for later (within that
// budget's end). Its own bridge then opens the first reader it lists.
class UsbListing {
public:
    virtual ~UsbListing() = default;
    virtual UsbReaders result(const Budget &budget) = 0;
    // Opens name, one of result()'s, on the listing's bridge the first time.
    virtual Opened open(const std::string &name, const Budget &budget) = 0;
};
std::unique_ptr<UsbListing> beginUsbListing(const Budget &budget);

Opened openUsbReader(const std::string &name, const Budget &budget);

}  // namespace rfdll

#endif  // RFDLL_LINK_NFC_H
