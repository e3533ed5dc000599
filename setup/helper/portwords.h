// What the helper says of the ports it surveyed: a port's state in one
// line, all there is to say about it, the one line of what to do next, and
// how a privileged step went.
#ifndef PORTSETUP_PORTWORDS_H
#define PORTSETUP_PORTWORDS_H

#include "portsurvey.h"

#include <optional>
#include <string>
#include <vector>

namespace portsetup {

// The port's state in one line: "no permission (root:dialout crw-rw----,
// you are not in dialout)", "held by process 812 (term)", ...
std::string stateLine(const Port &port, const Context &context);

// Where a USB NFC reader is: "in USB port 1-2 (bus 1, device 5)"; empty
// for a serial port, or where sysfs did not say.
std::string usbPlace(const Port &port);

// All there is to say about the port, in sentences.
std::string details(const Port &port, const Context &context);

// What most likely stands between the user and the reader, and what to do
// next, in one line.
std::string summary(const std::vector<Port> &ports, const Context &context);
// The port that line is about, as an index into ports; nothing when it is
// about all of them.
std::optional<std::size_t> summaryPort(const std::vector<Port> &ports, const Context &context);

// How a privileged step through pkexec went.
struct PkexecRun {
    enum class How { Missing, FailedToStart, Exited, Crashed } how = How::Exited;
    int status = 0;      // the exit status, for Exited
    std::string output;  // what pkexec and the program said
};
// What became of it in plain words (empty for success), ending in what to
// do: the commands by hand follow it.
std::string pkexecOutcome(const PkexecRun &run);

}  // namespace portsetup

#endif  // PORTSETUP_PORTWORDS_H
