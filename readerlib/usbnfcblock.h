// The USB NFC readers of this computer as sysfs shows them, and what keeps
// libnfc from one: no permission on its device file, a kernel driver bound
// to it, or another program that has claimed it (pcscd, through usbfs).
// All of it is read as any user may read it: sysfs, the device file's owner
// and mode, and /proc (other users' open files only for root). Nothing is
// opened and nothing is sent. The library's trace and the setup helper say
// the same words.
#ifndef RFDLL_USBNFCBLOCK_H
#define RFDLL_USBNFCBLOCK_H

#include "ports_sysfs.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace rfdll {

// Whether this process has the group gid now: as its own, or as one of its
// supplementary groups.
bool processHasGroup(gid_t gid);
// Whether the user database gives the user the group gid, as the primary
// group or a supplementary one: what a new login of the user will have.
bool userHasGroupAtLogin(const std::string &user, gid_t gid);

// Where the system is read; other than these only in tests.
struct UsbNfcRoots {
    std::string busUsb = "/sys/bus/usb/devices";
    std::string devBusUsb = "/dev/bus/usb";
    std::string proc = "/proc";
    std::string modprobeDir = "/etc/modprobe.d";
};

// A USB device whose ids are those of a reader that libnfc's USB drivers take.
struct UsbNfcDevice {
    std::string device;  // sysfs's name for it, the USB port it is in ("1-2")
    UsbIdentity usb;
    unsigned busnum = 0, devnum = 0;
    std::string node;                  // its device file, "/dev/bus/usb/001/005"
    std::vector<std::string> drivers;  // the drivers bound to its interfaces ("usbfs", "pn533_usb")
};

// Those under roots.busUsb, by sysfs's name.
std::vector<UsbNfcDevice> usbNfcDevices(const UsbNfcRoots &roots = {});

// The device of libnfc's name for a reader ("acr122_usb:001:005"), if listed.
const UsbNfcDevice *deviceOfConnstring(const std::vector<UsbNfcDevice> &devices, const std::string &connstring);

struct UsbNfcBlock {
    enum class Kind {
        None,          // nothing seen in the way
        NoPermission,  // this user may not open its device file
        KernelDriver,  // a kernel driver has it (pn533_usb)
        Claimed,       // a program has claimed it through usbfs
    };
    Kind kind = Kind::None;
    // NoPermission: the device file's owner, group and mode ("crw-rw-r--"),
    // and whether the user is in the group (from the next login on, or now).
    std::string owner, group, mode;
    bool groupMayUse = false, inGroupAtLogin = false, inGroupNow = false;
    // KernelDriver: its name; whether libnfc's blacklist of it is in place.
    std::string driver;
    std::string blacklistFile;  // the file that blacklists it, or empty
    // Claimed: the program, where it was seen (0 when none could be named).
    long pid = 0;
    std::string program;
    bool seenOpen = false;              // seen with the device file open (else by its name alone)
    std::string why;                    // all of the above in one sentence
    std::vector<std::string> commands;  // what to run, one shell line each; "# ..." a note
};

// What keeps user (a login name) from device, as far as can be seen.
UsbNfcBlock usbNfcBlock(const UsbNfcDevice &device, const std::string &user, const UsbNfcRoots &roots = {});

// "072f:2200 ACS ACR122U PICC Interface, serial X1, in USB port 1-2 (bus 1,
// device 5)"
std::string describe(const UsbNfcDevice &device);

// commands in one sentence: "Run "sudo modprobe -r pn533_usb"; and to keep
// it off ...: run "..."" (a note, "# ...", as words).
std::string inWords(const std::vector<std::string> &commands);

// For the trace: every USB NFC reader that is blocked, one sentence each,
// with what to run; empty when none is. listed: libnfc's names, whose
// devices are said to be listed.
std::string usbNfcBlockNote(const std::vector<std::string> &listed, const UsbNfcRoots &roots = {});

}  // namespace rfdll

#endif  // RFDLL_USBNFCBLOCK_H
