// What the setup helper knows of each port the reader library would try:
// the library's own verdict (probePorts), the USB adapter behind it, why
// this user may not open it, and what can be done about that.
#ifndef PORTSETUP_PORTSURVEY_H
#define PORTSETUP_PORTSURVEY_H

#include "udevrule.h"
#include "printable.h"
#include "probe.h"
#include "settings.h"
#include "usbnfc.h"
#include "useraccess.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace portsetup {

// One of the fixes the helper offers, done only when the user agrees.
struct Fix {
    enum class Kind { DeviceAccess, JoinGroup, RemoveBrltty, PortToGroup, LookAsRoot, StopPcscd, UnloadDriver };
    Kind kind;
    std::string label;                    // the button's text
    std::string question;                 // asked before it is done
    std::vector<std::string> privileged;  // the program and its arguments, for pkexec; empty: by hand only
    std::vector<std::string> commands;    // the same by hand, one shell line each
    std::string done;                     // what to say once it is done
};

struct Port {
    std::size_t index = 0;  // in the library's order
    // A USB NFC reader (after the serial ports, as the library numbers
    // them): report.path is "usb:" and its device, report.state Absent.
    std::optional<UsbNfcReader> nfc;
    rfdll::PortReport report;
    std::optional<rfdll::UsbIdentity> usb;
    std::optional<Access> access;  // for a port without permission
    // For a port held by a process of another user: that user's name (the
    // process itself in report.holder, where it could be seen).
    std::string holderUser;
    std::vector<Fix> fixes;

    std::string number() const { return portNumber(index); }
    // "com3": what "Open com3 OK" calls this port (hexadecimal, from 1).
    static std::string portNumber(std::size_t index);
};

struct Context {
    std::string user;        // the user's login name
    std::string portAccess;  // the privileged program (rfreader-port-access)
    std::string sysClassTty = "/sys/class/tty";
    int timeoutMs = 200;                         // how long a port has to answer
    std::string userConfig;                      // the user's rfdll.conf, which the helper writes; empty: none
    std::string traceFile;                       // where "Keep a trace" keeps it
    std::string activeConsole = kActiveConsole;  // the terminals that are the system's console now
    std::string fuser{};                         // fuser, for the look as root; empty: none
    // The variable whose port list overrides the user's file
    // ("RFDLL_PORTS"), or empty.
    std::string portsOverride{};
    // The asking user's uid, by which a holder's process is told to be
    // theirs or another user's (a name may have aliases, or none).
    uid_t uid = ::getuid();
};

// For the running helper: this user, the privileged program beside the
// helper's own executable, the timeout of settings (as long to answer as a
// port gets from "Connet Reader"), the user's configuration file, and
// $XDG_STATE_HOME/rfreader/trace.log (~/.local/state when unset).
Context defaultContext(const rfdll::Settings &settings);

// Every path asked at once, as auto_open asks them, with nothing left open;
// then the USB NFC readers, when the ports are not listed (as auto_open).
std::vector<Port> survey(const std::vector<std::string> &paths, const Context &context,
                         const std::vector<UsbNfcReader> &nfc = {});

// A name for the port at path that stays the same when the adapter is
// plugged in again: its link in byIdDir, if one leads to the same device;
// otherwise path.
std::string stablePath(const std::string &path, const std::string &byIdDir = "/dev/serial/by-id");

// The fixes that apply to port, as survey() fills them in.
std::vector<Fix> fixesFor(const Port &port, const Context &context);

// text as it can be shown on one line, by the library's rule.
using rfdll::printable;

// "0403:6001 FTDI FT232R USB UART, serial A1B2C3", printable.
std::string usbText(const rfdll::UsbIdentity &usb);

// Whether usb is one of the USB-serial chips that an Arduino Nano or Uno
// carries (a CH340, an FT232R, a CP2102, the Uno's own ATmega16U2): the
// board of a reader built with our firmware, possibly. Its name, or empty.
std::string boardChip(const rfdll::UsbIdentity &usb);

// The program holding the port, when another program holds it.
std::string holderProgram(const Port &port);

// Whether the port is held by a process of another user, or by one that
// nobody could see at all (open in exclusive mode, and no lock file).
bool heldByAnotherUser(const Port &port);

// path as one word of a shell command line.
std::string shellWord(const std::string &path);

}  // namespace portsetup

#endif  // PORTSETUP_PORTSURVEY_H
