// The USB NFC readers "Connet Reader" tries after the serial ports: listed
// by the library's NFC bridge, or found in sysfs by their USB ids.
#ifndef PORTSETUP_USBNFC_H
#define PORTSETUP_USBNFC_H

#include "ports_sysfs.h"
#include "usbnfcblock.h"

#include <string>
#include <vector>

namespace portsetup {

// A USB NFC reader of a kind libnfc drives, found in sysfs by its USB ids:
// the helper itself runs no libnfc, so it is listed, not asked.
struct UsbNfcReader {
    std::string device;  // sysfs's name for it ("1-2"), where known
    rfdll::UsbIdentity usb;
    std::string name;                 // libnfc's name for it ("pn53x_usb:001:005"), when libnfc listed it
    unsigned busnum = 0, devnum = 0;  // sysfs's numbers for it, where known
    std::string node;                 // its device file ("/dev/bus/usb/001/005"), where known
    rfdll::UsbNfcBlock block{};       // what keeps libnfc from it, as far as the helper can see
};

// The USB devices under sysBusUsb whose ids are of a reader libnfc drives.
std::vector<UsbNfcReader> usbNfcReaders(const std::string &sysBusUsb = "/sys/bus/usb/devices");

// The same from roots, each with what keeps user from it.
std::vector<UsbNfcReader> usbNfcReaders(const rfdll::UsbNfcRoots &roots, const std::string &user);

// The USB NFC readers as "Connet Reader" finds them: listed by libnfc in the
// library's bridge (never in this process), each with its identity from
// sysfs; from sysfs by their USB ids alone where the bridge cannot be asked.
// A reader in sysfs that libnfc did not list (no permission, a kernel
// driver has it) is listed too, without a name. lastUsbNfcNote() then says
// which was done.
std::vector<UsbNfcReader> listUsbNfcReaders(int timeoutMs, const std::string &sysBusUsb = "/sys/bus/usb/devices");
std::string lastUsbNfcNote();

}  // namespace portsetup

#endif  // PORTSETUP_USBNFC_H
