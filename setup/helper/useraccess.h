// Who the user is and what a port's owner, group and mode let them do; the
// USB adapter behind a port, checked against the node's own device number.
#ifndef PORTSETUP_USERACCESS_H
#define PORTSETUP_USERACCESS_H

#include "ports_sysfs.h"

#include <optional>
#include <string>

#include <sys/types.h>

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
    // The same for the group a port's rule gives the port to (dialout).
    bool inRuleGroupNow = false;
    bool inRuleGroupAtLogin = false;
};

// Nothing when path cannot be looked at.
std::optional<Access> accessOf(const std::string &path, const std::string &user,
                               const std::string &sysClassTty = "/sys/class/tty");

// The user's login name, or the number where the database has none.
std::string nameOfUser(uid_t uid);

// The USB adapter of the tty at path, by the path's own name (ttyUSB0) or
// that of the device it links to (/dev/serial/by-id/... -> ttyUSB0). A name
// whose tty has another device number than the node at path is not its name
// (a link called ttyUSB0 elsewhere, to another device).
std::optional<rfdll::UsbIdentity> usbOf(const std::string &path, const std::string &sysClassTty);

}  // namespace portsetup

#endif  // PORTSETUP_USERACCESS_H
