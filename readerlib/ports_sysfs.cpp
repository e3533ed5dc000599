/*
 * Lists a Linux system's serial ports from sysfs and finds the USB device behind a tty. sysfsPorts
 * walks the tty class folder, keeps entries that have a device link and are not empty UARTs, sorts
 * them by group, stem and number, and turns the names into paths under the device root.
 * usbIdentity resolves a tty's device link and climbs towards the root until usbDeviceAt finds a
 * folder with USB ids. Every attribute is read through sysfsAttribute, which gives an empty string
 * where a file cannot be read.
 */
#include "ports.h"
#include "ports_sysfs.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace rfdll {

std::vector<std::string> systemPorts() { return sysfsPorts("/sys/class/tty", "/dev"); }

namespace {

// The group ranks first in the sort key, before the stem and number, so every ttyUSB name comes
// before any ttyACM name.
int group(std::string_view name)
{
    if (name.starts_with("ttyUSB"))
        return 0;
    if (name.starts_with("ttyACM"))
        return 1;
    if (name.starts_with("ttyS"))
        return 2;
    return 3;
}

// "ttyUSB10" -> ("ttyUSB", 10); names without a trailing number sort first.
std::tuple<int, std::string, unsigned long> sortKey(const std::string &name)
{
    // Trailing digits are stripped from the end: "ttyUSB10" leaves stem "ttyUSB" and number 10, so
    // ttyUSB2 sorts before ttyUSB10, which a plain string compare would not do.
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
        --digits;
    const std::string stem = name.substr(0, digits);
    unsigned long number = 0;
    if (digits < name.size())
        number = std::strtoul(name.c_str() + digits, nullptr, 10);
    return {group(name), stem, number};
}

// A serial_core port reports its UART type; 0 means none was found there.
bool isPhantomUart(const fs::path &entry)
{
    std::ifstream type(entry / "type");
    int value = -1;
    // A missing or unreadable type file fails the read, so the port is kept.
    return type >> value && value == 0;
}

}  // namespace

std::optional<UsbIdentity> usbIdentity(const std::string &sysClassTty, const std::string &ttyName)
{
    // Refuses a name that could lead out of the tty class folder.
    if (ttyName.empty() || ttyName.find('/') != std::string::npos || ttyName == "." || ttyName == "..")
        return std::nullopt;
    std::error_code ec;
    const fs::path device = fs::canonical(fs::path(sysClassTty) / ttyName / "device", ec);
    if (ec)
        return std::nullopt;
    std::string interface;
    // Climbs one parent at a time up to the root; the interface is taken from the nearest folder
    // that has bInterfaceNumber, at or below the USB device.
    for (fs::path at = device; at.has_relative_path(); at = at.parent_path()) {
        if (interface.empty() && fs::exists(at / "bInterfaceNumber", ec))
            interface = sysfsAttribute(at / "bInterfaceNumber");
        std::optional<UsbIdentity> usb = usbDeviceAt(at);
        if (!usb)
            continue;
        usb->interface = interface;
        // The driver link is read from the tty's own device folder, not from the USB device's.
        const fs::path driver = fs::read_symlink(device / "driver", ec);
        if (!ec)
            usb->driver = driver.filename().string();
        return usb;
    }
    return std::nullopt;
}

std::optional<UsbIdentity> usbDeviceAt(const fs::path &at)
{
    std::error_code ec;
    if (!fs::exists(at / "idVendor", ec) || !fs::exists(at / "idProduct", ec))
        return std::nullopt;
    UsbIdentity usb;
    usb.vendor = sysfsAttribute(at / "idVendor");
    usb.product = sysfsAttribute(at / "idProduct");
    usb.manufacturer = sysfsAttribute(at / "manufacturer");
    usb.productName = sysfsAttribute(at / "product");
    usb.serial = sysfsAttribute(at / "serial");
    usb.usbPort = at.filename().string();
    return usb;
}

std::vector<std::string> sysfsPorts(const std::string &sysClassTty, const std::string &devRoot)
{
    std::vector<std::string> names;
    std::error_code ec;
    // If the folder cannot be read, ec is set, the loop does not run and the list is empty.
    for (const auto &entry : fs::directory_iterator(sysClassTty, ec)) {
        std::error_code linkError;
        if (!fs::exists(entry.path() / "device", linkError))
            continue;  // virtual terminals, pseudo-terminals, the console
        if (isPhantomUart(entry.path()))
            continue;
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return sortKey(a) < sortKey(b); });

    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto &name : names)
        paths.push_back((fs::path(devRoot) / name).string());
    return paths;
}

std::string sysfsAttribute(const fs::path &file)
{
    // An attribute is a regular file of one page at most: anything else
    // there (a FIFO that no one writes, a file without end) is not waited
    // on nor read in full.
    constexpr std::size_t kPage = 4096;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string line(kPage, '\0');
    struct stat st {};
    ssize_t n = -1;
    // Only a regular file is read, in one read that is retried when a signal cuts it short; an
    // error or a file of another kind leaves n at -1 and the result empty.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        while ((n = ::read(fd, line.data(), line.size())) < 0 && errno == EINTR) {
        }
    ::close(fd);
    line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // Keeps only the first line, then trims trailing whitespace.
    line.erase(std::min(line.find('\n'), line.size()));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

// On Linux the reported port number is simply the index in the list.
std::int32_t portNumber(const std::string &, std::size_t index) { return static_cast<std::int32_t>(index); }

}  // namespace rfdll
