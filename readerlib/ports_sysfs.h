// The serial ports of a Linux system, from sysfs.
#ifndef RFDLL_PORTS_SYSFS_H
#define RFDLL_PORTS_SYSFS_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rfdll {

// The ttys under sysClassTty that are backed by a device, without the legacy
// UARTs that have no hardware behind them (their type is 0). Ordered USB
// serial (ttyUSB) first, then ACM modems (ttyACM), then the legacy UARTs
// (ttyS), then any other, each group by name with numbers in numeric order.
// Returns paths under devRoot.
std::vector<std::string> sysfsPorts(const std::string &sysClassTty, const std::string &devRoot);

// The USB device a tty belongs to, as sysfs describes it.
struct UsbIdentity {
    std::string vendor;        // idVendor, four hex digits ("0403")
    std::string product;       // idProduct
    std::string manufacturer;  // the device's own strings, empty where it has none
    std::string productName;
    std::string serial;
    std::string driver;     // the tty's driver (ftdi_sio, cp210x, cdc_acm, ...), if any
    std::string usbPort;    // the device's folder, the USB port it is in ("1-1.2")
    std::string interface;  // bInterfaceNumber of the interface the tty hangs off, if any
};

// The USB identity of the tty named ttyName ("ttyUSB0") under sysClassTty:
// the first folder at or above its device that has idVendor and idProduct.
// Nothing for a tty that is not on USB, or that sysfs does not know.
std::optional<UsbIdentity> usbIdentity(const std::string &sysClassTty, const std::string &ttyName);

// What the USB device folder at says of its device (all but the driver and
// the interface); nothing for a folder that is not a device's.
std::optional<UsbIdentity> usbDeviceAt(const std::filesystem::path &at);

// The first line of a sysfs attribute, without its line end; empty if there
// is none.
std::string sysfsAttribute(const std::filesystem::path &file);

}  // namespace rfdll

#endif  // RFDLL_PORTS_SYSFS_H
