// What the setup helper knows of each port the reader library would try:
// the library's own verdict (probePorts), the USB adapter behind it, why
// this user may not open it, and what can be done about that.
#ifndef PORTSETUP_PORTSURVEY_H
#define PORTSETUP_PORTSURVEY_H

#include "ports_sysfs.h"
#include "printable.h"
#include "probe.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portsetup {

// A port's owner, group and mode against the user's groups.
struct Access {
    std::string owner;
    std::string group;
    unsigned gid = 0;
    std::string mode;             // as ls shows it: "crw-rw----"
    bool groupMayUse = false;     // the group may read and write it
    bool inGroupNow = false;      // this process has the group
    bool inGroupAtLogin = false;  // the group database lists the user in it
    // The node's name among the ttys under sysClassTty, whose device number
    // is the node's ("ttyUSB0"); empty when it is no tty there (a disk, an
    // input device, ...), whose group is then never offered to join.
    std::string tty;
};

// Nothing when path cannot be looked at.
std::optional<Access> accessOf(const std::string &path, const std::string &user,
                               const std::string &sysClassTty = "/sys/class/tty");

// One of the fixes the helper offers, done only when the user agrees.
struct Fix {
    enum class Kind { DeviceAccess, JoinGroup, RemoveBrltty };
    Kind kind;
    std::string label;                    // the button's text
    std::string question;                 // asked before it is done
    std::vector<std::string> privileged;  // the program and its arguments, for pkexec; empty: by hand only
    std::vector<std::string> commands;    // the same by hand, one shell line each
    std::string done;                     // what to say once it is done
};

struct Port {
    std::size_t index = 0;  // in the library's order
    rfdll::PortReport report;
    std::optional<rfdll::UsbIdentity> usb;
    std::optional<Access> access;  // for a port without permission
    std::vector<Fix> fixes;

    std::string number() const { return portNumber(index); }
    // "com3": what "Open com3 OK" calls this port (hexadecimal, from 1).
    static std::string portNumber(std::size_t index);
};

struct Context {
    std::string user;        // the user's login name
    std::string portAccess;  // the privileged program (rfreader-port-access)
    std::string sysClassTty = "/sys/class/tty";
    int timeoutMs = 200;     // how long a port has to answer
};

// For the running helper: this user, the privileged program beside the
// helper's own executable, the library's timeout (RFDLL_TIMEOUT_MS).
Context defaultContext();

// Every path asked at once, as auto_open asks them, with nothing left open.
std::vector<Port> survey(const std::vector<std::string> &paths, const Context &context);

// The fixes that apply to port, as survey() fills them in.
std::vector<Fix> fixesFor(const Port &port, const Context &context);

// text as it can be shown on one line, by the library's rule.
using rfdll::printable;

// "0403:6001 FTDI FT232R USB UART, serial A1B2C3", printable.
std::string usbText(const rfdll::UsbIdentity &usb);

// The port's state in one line: "no permission (root:dialout crw-rw----,
// you are not in dialout)", "held by process 812 (term)", ...
std::string stateLine(const Port &port, const Context &context);

// All there is to say about the port, in sentences.
std::string details(const Port &port, const Context &context);

}  // namespace portsetup

#endif  // PORTSETUP_PORTSURVEY_H
