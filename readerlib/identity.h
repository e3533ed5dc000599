// Who a reader is: noted at connect, so that a reader that has gone and
// comes back (an adapter unplugged and plugged in again) is told from
// another one, and where it is now. Looking costs a look at sysfs or at the
// listed path; nothing is opened and nothing is sent. Linux reads sysfs
// (identity_linux.cpp); on Windows a port is known by its name alone
// (identity_win.cpp). What both share is in identity.cpp.
#ifndef RFDLL_IDENTITY_H
#define RFDLL_IDENTITY_H

#include <optional>
#include <string>

namespace rfdll {

// Where the system describes its devices; tests give a made-up tree.
struct SystemRoots {
    std::string classTty = "/sys/class/tty";
    std::string busUsb = "/sys/bus/usb/devices";
    std::string dev = "/dev";
};

struct ReaderIdentity {
    // The port as listed at connect; for a USB reader that libnfc drives, its
    // connection string then ("pn53x_usb:001:005").
    std::string path;
    // Its USB device, where it is on one.
    bool usb = false;
    std::string vendor;     // idVendor, "0403"
    std::string product;    // idProduct
    std::string serial;     // empty where the device has no serial number
    std::string usbPort;    // the USB port path, "1-1.2"; counts where there is no serial number
    std::string interface;  // the tty's USB interface number ("00"): a two-port adapter has a tty on each
    // A PN532 (on a port or on USB): its firmware as GetFirmwareVersion gave it
    // ("IC 32, version 1.6, supports 07"); empty for a reader of our protocol.
    std::string firmware;
};

// Whether a and b are one reader: the same USB device (by vendor, product
// and serial number, or without a serial number by the USB port it is in)
// on the same interface, or without USB the same path; and the same
// firmware.
bool sameReader(const ReaderIdentity &a, const ReaderIdentity &b);

// The identity of the serial port listed as path, at connect. A path (or
// the node it links to) whose tty sysfs puts on a USB device has that
// device's; any other port is known by its path.
ReaderIdentity serialIdentity(const std::string &path, const SystemRoots &roots = {});

// Where the serial port with identity is now: the node to open (the listed
// path, or for a USB adapter /dev/ttyUSBn by whatever number it has now),
// or nothing when it is not there. Where two ttys would fit and neither is
// in the USB port it was in, nothing either: the wrong one is never taken.
std::optional<std::string> findSerial(const ReaderIdentity &identity, const SystemRoots &roots = {});

// The identity of the USB reader that libnfc names connstring
// ("driver:BUS:ADDRESS", as in pn53x_usb:001:005), from its USB device in
// sysfs; nothing when the string has no bus and address or sysfs does not
// know the device.
std::optional<ReaderIdentity> usbReaderIdentity(const std::string &connstring, const SystemRoots &roots = {});

// Where the USB reader with identity is now: a connection string in the
// form of the one it had (the same driver, its bus and address now), or
// nothing.
std::optional<std::string> findUsbReader(const ReaderIdentity &identity, const SystemRoots &roots = {});

// In words, for the trace: "USB 0403:6001 serial A1B2C3, interface 00",
// "USB 1a86:7523 in port 1-2 (no serial number)", "/dev/pts/3"; then the
// firmware where there is one.
std::string describe(const ReaderIdentity &identity);

}  // namespace rfdll

#endif  // RFDLL_IDENTITY_H
