// What the setup helper knows of each port the reader library would try:
// the library's own verdict (probePorts), the USB adapter behind it, why
// this user may not open it, and what can be done about that.
#ifndef PORTSETUP_PORTSURVEY_H
#define PORTSETUP_PORTSURVEY_H

#include "ports_sysfs.h"
#include "printable.h"
#include "probe.h"
#include "settings.h"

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
    enum class Kind { DeviceAccess, JoinGroup, RemoveBrltty, PortToGroup };
    Kind kind;
    std::string label;                    // the button's text
    std::string question;                 // asked before it is done
    std::vector<std::string> privileged;  // the program and its arguments, for pkexec; empty: by hand only
    std::vector<std::string> commands;    // the same by hand, one shell line each
    std::string done;                     // what to say once it is done
};

// A USB NFC reader of a kind libnfc drives, found in sysfs by its USB ids:
// the helper itself runs no libnfc, so it is listed, not asked.
struct UsbNfcReader {
    std::string device;  // sysfs's name for it ("1-2"), where known
    rfdll::UsbIdentity usb;
    std::string name;                 // libnfc's name for it ("pn53x_usb:001:005"), when libnfc listed it
    unsigned busnum = 0, devnum = 0;  // sysfs's numbers for it, where known
};

// The USB devices under sysBusUsb whose ids are of a reader libnfc drives.
std::vector<UsbNfcReader> usbNfcReaders(const std::string &sysBusUsb = "/sys/bus/usb/devices");

// The USB NFC readers as "Connet Reader" finds them: listed by libnfc in the
// library's bridge (never in this process), each with its identity from
// sysfs; from sysfs by their USB ids alone where the bridge cannot be asked.
// lastUsbNfcNote() then says which was done.
std::vector<UsbNfcReader> listUsbNfcReaders(int timeoutMs, const std::string &sysBusUsb = "/sys/bus/usb/devices");
std::string lastUsbNfcNote();

struct Port {
    std::size_t index = 0;  // in the library's order
    // A USB NFC reader (after the serial ports, as the library numbers
    // them): report.path is "usb:" and its device, report.state Absent.
    std::optional<UsbNfcReader> nfc;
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
    std::string userConfig;  // the user's rfdll.conf, which the helper writes; empty: none
    std::string traceFile;   // where "Keep a trace" keeps it
};

// For the running helper: this user, the privileged program beside the
// helper's own executable, the library's timeout (its settings), the user's
// configuration file, and $XDG_STATE_HOME/rfreader/trace.log
// (~/.local/state when unset).
Context defaultContext();

// Every path asked at once, as auto_open asks them, with nothing left open;
// then the USB NFC readers, when the ports are not listed (as auto_open).
std::vector<Port> survey(const std::vector<std::string> &paths, const Context &context,
                         const std::vector<UsbNfcReader> &nfc = {});

// What most likely stands between the user and the reader, and what to do
// next, in one line.
std::string summary(const std::vector<Port> &ports, const Context &context);

// How a privileged step through pkexec went.
struct PkexecRun {
    enum class How { Missing, FailedToStart, Exited, Crashed } how = How::Exited;
    int status = 0;      // the exit status, for Exited
    std::string output;  // what pkexec and the program said
};
// What became of it in plain words (empty for success), ending in what to
// do: the commands by hand follow it.
std::string pkexecOutcome(const PkexecRun &run);

// The survey, the configuration in force and the trace's last lines, as
// text for support.
struct ReportInput {
    std::vector<Port> ports;
    rfdll::Settings settings;                // in force
    std::vector<rfdll::SettingsFile> files;  // the configuration files, as read
    std::string listSource;                  // which ports were tried, in words
    std::string usbNote;                     // how the USB NFC readers were found
};
std::string report(const ReportInput &input, const Context &context);

// The report of these ports, with the configuration in force now and how
// the USB NFC readers were found.
ReportInput gatherReport(std::vector<Port> ports, std::string listSource);

// Which ports the library tries, in words, for these settings.
std::string listSource(const rfdll::Settings &settings);

// A name for the port at path that stays the same when the adapter is
// plugged in again: its link in byIdDir, if one leads to the same device;
// otherwise path.
std::string stablePath(const std::string &path, const std::string &byIdDir = "/dev/serial/by-id");

// The last lines of the file at path (at most lines of them, from its last
// 64 KiB), printable; empty when it cannot be read as a regular file.
std::string lastLines(const std::string &path, std::size_t lines);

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
