// Finding readers: every candidate port asked at once whether a reader is
// there, ours or (on Linux) a PN532, and what became of each. auto_open
// keeps the winner; a setup tool shows the whole list.
#ifndef RFDLL_PROBE_H
#define RFDLL_PROBE_H

#include "budget.h"
#include "holders.h"
#include "serialline.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rfdll {

enum class PortState {
    Absent,         // no such path
    NotADevice,     // there, but not a terminal device
    SameAsEarlier,  // a second name for a port earlier in the list
    NoPermission,   // this user may not open it
    Held,           // another program has it
    CannotOpen,     // it could not be opened or set up for another reason
    Silent,         // no reply by the deadline
    NotAReader,     // something answered, but not as a reader
    Gone,           // it hung up while being asked
    NotWaitedFor,   // still asked when a lower port's reader had already won
    Reader,         // a reader identified itself
    Pn532,          // a PN532 answered the PN532 probe (Linux, where libnfc drives it)
};

// "absent", "no permission", "no reply", ...
const char *stateName(PortState state);

struct PortReport {
    std::string path;
    std::string device;  // checkDevice()'s id, where it names a device
    PortState state = PortState::Absent;
    std::string detail;            // the reason in words, where there is more to say
    std::optional<Holder> holder;  // who holds it, for Held where known
    std::string unchecked = {};    // where no sign names a holder: what could not be looked at (uncheckedNote)
};

// A line the caller already has open to a port: the port is asked over it.
struct KnownLine {
    Line line = kNoLine;
    std::uint16_t seq = 0;  // the sequence number for the request
    // Whether the connection tells a late answer to the probe from the
    // answer to its own next command: a reader of ours numbers its replies;
    // a PN532 (libnfc's) does not, so the probe waits for its answers before
    // the line goes back.
    bool tellsLateAnswers = true;
};

struct ProbeResult {
    std::vector<PortReport> ports;  // one for each path, in order
    std::ptrdiff_t chosen = -1;     // the lowest port with a reader of either kind (Reader or Pn532), or -1
    OwnedLine line;                 // the chosen port's line, when the probe opened it (see probePorts)
    std::uint16_t seq = 0;          // the sequence number used on it
    bool known = false;             // the chosen port was asked over a line the caller gave
    std::string firmware;           // a PN532 chosen: its firmware, as OtherProtocol::version() gave it
};

// Whether x has our reader's reply to identify.
bool isIdentity(const Exchange &x);

// Asks every path whether a reader is there, all at once, each with the
// budget's timeout to answer; the timeout counts from when the requests go
// out, after the ports have been checked for holders and opened. known(deviceId)
// gives a line the caller already has to that device, or nothing. With
// keepWinner (auto_open) it stops as soon as the lowest reader is certain
// (and a PN532 on a line the caller gave has answered: see KnownLine) and
// hands that port's new line to the caller; otherwise (a survey) every
// port gets its full answer and nothing stays open. Every other line it
// opened is closed again, also when something inside fails (a failed
// allocation, which is thrown on).
ProbeResult probePorts(const std::vector<std::string> &paths, const Budget &budget,
                       const std::function<std::optional<KnownLine>(const std::string &device)> &known,
                       bool keepWinner);

}  // namespace rfdll

#endif  // RFDLL_PROBE_H
