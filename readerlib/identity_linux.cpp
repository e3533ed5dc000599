// Where a reader is, on Linux: from sysfs.
#include "identity.h"
#include "ports_sysfs.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace fs = std::filesystem;

namespace rfdll {
namespace {

bool safeName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether the node at path is the tty that sysfs calls name: a character
// device whose number is the one sysfs gives (where it gives one).
bool isNodeOf(const struct stat &node, const std::string &classTty, const std::string &name)
{
    if (!S_ISCHR(node.st_mode))
        return false;
    const std::string number = sysfsAttribute(fs::path(classTty) / name / "dev");
    return number.empty() || number == std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
}

// The reader on the USB device p, listed as path; firmware as given, which
// sysfs does not know.
ReaderIdentity onUsb(std::string path, const UsbIdentity &p, std::string firmware = {})
{
    ReaderIdentity id;
    id.path = std::move(path);
    id.usb = true;
    id.vendor = p.vendor;
    id.product = p.product;
    id.serial = p.serial;
    id.usbPort = p.usbPort;
    id.interface = p.interface;
    id.firmware = std::move(firmware);
    return id;
}

// "pn53x_usb:001:005" -> driver "pn53x_usb", "001", "005".
struct UsbConnstring {
    std::string driver, bus, address;
};

bool allDigits(const std::string &s)
{
    return !s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<UsbConnstring> splitConnstring(const std::string &connstring)
{
    const auto second = connstring.rfind(':');
    if (second == std::string::npos || second == 0)
        return std::nullopt;
    const auto first = connstring.rfind(':', second - 1);
    if (first == std::string::npos || first == 0)
        return std::nullopt;
    UsbConnstring c{connstring.substr(0, first), connstring.substr(first + 1, second - first - 1),
                    connstring.substr(second + 1)};
    if (!allDigits(c.bus) || !allDigits(c.address))
        return std::nullopt;
    return c;
}

// n with at least the width of like, zero-padded as like is.
std::string padLike(const std::string &n, const std::string &like)
{
    return n.size() < like.size() ? std::string(like.size() - n.size(), '0') + n : n;
}

int number(const std::string &text) { return allDigits(text) ? std::atoi(text.c_str()) : -1; }

// The one of matches (a place, and whether it is in the USB port the reader
// was in); of several (two adapters that give the same serial number), the
// one in the same USB port, if just one is.
std::optional<std::string> theOne(const std::vector<std::pair<std::string, bool>> &matches)
{
    if (matches.size() == 1)
        return matches.front().first;
    std::optional<std::string> found;
    for (const auto &[place, samePort] : matches)
        if (samePort) {
            if (found)
                return std::nullopt;
            found = place;
        }
    return found;
}

}  // namespace

ReaderIdentity serialIdentity(const std::string &path, const SystemRoots &roots)
{
    ReaderIdentity id;
    id.path = path;
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0)
        return id;
    // By the path's own name (/dev/ttyUSB0), else by the name of each link
    // on the way to the node (/dev/serial/by-id/... -> ../../ttyUSB0); a tty
    // of that name with another device number is another device (a link
    // called ttyUSB0 elsewhere).
    std::error_code ec;
    std::vector<std::string> names{fs::path(path).filename().string()};
    fs::path at = path;
    for (int links = 0; links < 40 && fs::is_symlink(at, ec); ++links) {
        const fs::path target = fs::read_symlink(at, ec);
        if (ec)
            break;
        at = target.is_absolute() ? target : at.parent_path() / target;
        names.push_back(at.filename().string());
    }
    for (const std::string &name : names) {
        if (!safeName(name) || !isNodeOf(node, roots.classTty, name))
            continue;
        if (const std::optional<UsbIdentity> p = usbIdentity(roots.classTty, name))
            return onUsb(path, *p);
    }
    return id;
}

std::optional<std::string> findSerial(const ReaderIdentity &identity, const SystemRoots &roots)
{
    struct stat node {};
    if (!identity.usb) {
        if (::stat(identity.path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode))
            return std::nullopt;
        return identity.path;
    }
    std::vector<std::pair<std::string, bool>> matches;  // node, in the same USB port
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(roots.classTty, ec)) {
        const std::string name = entry.path().filename().string();
        const std::optional<UsbIdentity> p = usbIdentity(roots.classTty, name);
        if (!p || !sameReader(identity, onUsb(identity.path, *p, identity.firmware)))
            continue;
        const std::string path = (fs::path(roots.dev) / name).string();
        if (::stat(path.c_str(), &node) != 0 || !isNodeOf(node, roots.classTty, name))
            continue;  // sysfs has it, but its node is not there (yet)
        matches.emplace_back(path, p->usbPort == identity.usbPort);
    }
    return theOne(matches);
}

std::optional<ReaderIdentity> usbReaderIdentity(const std::string &connstring, const SystemRoots &roots)
{
    const std::optional<UsbConnstring> c = splitConnstring(connstring);
    if (!c)
        return std::nullopt;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(roots.busUsb, ec)) {
        const fs::path at = entry.path();
        if (number(sysfsAttribute(at / "busnum")) != number(c->bus) ||
            number(sysfsAttribute(at / "devnum")) != number(c->address))
            continue;
        const std::optional<UsbIdentity> usb = usbDeviceAt(at);
        if (!usb)
            continue;
        return onUsb(connstring, *usb);
    }
    return std::nullopt;
}

std::optional<std::string> findUsbReader(const ReaderIdentity &identity, const SystemRoots &roots)
{
    const std::optional<UsbConnstring> was = splitConnstring(identity.path);
    if (!was || !identity.usb)
        return std::nullopt;
    std::vector<std::pair<std::string, bool>> matches;  // connection string, in the same USB port
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(roots.busUsb, ec)) {
        const fs::path at = entry.path();
        std::optional<UsbIdentity> p = usbDeviceAt(at);
        if (!p)
            continue;  // an interface, not a device
        p->interface = identity.interface;
        const std::string bus = sysfsAttribute(at / "busnum"), address = sysfsAttribute(at / "devnum");
        if (!sameReader(identity, onUsb(identity.path, *p, identity.firmware)) || !allDigits(bus) ||
            !allDigits(address))
            continue;
        matches.emplace_back(was->driver + ":" + padLike(bus, was->bus) + ":" + padLike(address, was->address),
                             p->usbPort == identity.usbPort);
    }
    return theOne(matches);
}

}  // namespace rfdll
