/*
 * Finds the USB NFC readers that libnfc drives by reading sysfs, and works out why libnfc could
 * not open each one. usbNfcDevices() lists the readers whose ids are known, with their device node
 * and their interfaces' drivers. usbNfcBlock() checks each reader in turn for a missing
 * permission, then for a kernel driver, then for another program holding it through usbfs. For
 * each of these, it fills in a reason and the commands that would clear it. usbNfcBlockNote()
 * joins the blocked readers into a single note, using deviceOfConnstring() to mark the ones that
 * libnfc did not list.
 */
#include "usbnfcblock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace rfdll {
namespace {

// The USB ids of the readers that libnfc's USB drivers take.
constexpr std::string_view kKnown[] = {"04cc:0531", "04cc:2533", "04e6:5591", "04e6:5594", "054c:0193",
                                       "054c:02e1", "1fd3:0608", "072f:2200", "072f:90cc"};

// libnfc6's blacklist of the kernel's own NFC drivers.
constexpr char kBlacklist[] = "blacklist-libnfc.conf";
// The \n is left escaped so that the shell's printf in the suggested command turns it into
// newlines.
constexpr char kBlacklistLines[] = "blacklist pn533_usb\\nblacklist pn533\\nblacklist nfc\\n";

// Only one to three decimal digits are accepted, so "007" gives 7, while empty, non-numeric or
// longer text gives 0, which callers treat as unknown.
unsigned numberIn(const fs::path &file)
{
    const std::string text = sysfsAttribute(file);
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

// Zero-pads to the form of the /dev/bus/usb names, so 5 gives "005".
std::string threeDigits(unsigned n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03u", n % 1000);
    return text;
}

// Returns empty for a missing or non-regular file, and cuts the line to 256 characters.
std::string firstLine(const fs::path &file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return {};
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line.substr(0, 256);
}

// Gives the type letter (c, d or -) and the nine permission bits, with 0400 shifted down once per
// bit; a character device with mode 0660 gives "crw-rw----".
std::string lsMode(mode_t mode)
{
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
    const char *letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

// Accepts from one to nine digits, which rules out /proc entries such as "self" and keeps
// std::stol in range.
bool isPid(const std::string &name)
{
    return !name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos;
}

// A process with the device file open, as far as this user may look into
// processes (all of them for root, its own otherwise): its pid, or 0.
long openedBy(const std::string &node, const std::string &procDir)
{
    // stat() follows each /proc/PID/fd link to its file, so a match on device, inode and rdev
    // means that this node is open there. A process whose fd directory cannot be read gives an
    // error and an empty listing, and is passed over.
    struct stat want {};
    if (::stat(node.c_str(), &want) != 0)
        return 0;
    // This process is skipped, so that its own open of the node is never reported as another
    // program.
    const long self = static_cast<long>(::getpid());
    std::error_code ec;
    for (const fs::directory_entry &p : fs::directory_iterator(procDir, ec)) {
        const std::string name = p.path().filename().string();
        if (!isPid(name) || std::stol(name) == self)
            continue;
        std::error_code ec2;
        for (const fs::directory_entry &fd : fs::directory_iterator(p.path() / "fd", ec2)) {
            struct stat st {};
            if (::stat(fd.path().c_str(), &st) == 0 && st.st_rdev == want.st_rdev && st.st_ino == want.st_ino &&
                st.st_dev == want.st_dev)
                return std::stol(name);
        }
    }
    return 0;
}

// A running process of that name (its comm, which any user may read), or 0.
long runningAs(const std::string &program, const std::string &procDir)
{
    // Returns the first match in directory order, which is not sorted.
    std::error_code ec;
    for (const fs::directory_entry &p : fs::directory_iterator(procDir, ec)) {
        const std::string name = p.path().filename().string();
        if (isPid(name) && firstLine(p.path() / "comm") == program)
            return std::stol(name);
    }
    return 0;
}

// The file under modprobeDir that blacklists driver, or empty.
std::string blacklisting(const std::string &driver, const std::string &modprobeDir)
{
    std::error_code ec;
    for (const fs::directory_entry &f : fs::directory_iterator(modprobeDir, ec)) {
        if (f.path().extension() != ".conf" || !fs::is_regular_file(f.path(), ec))
            continue;
        std::ifstream in(f.path());
        for (std::string line; std::getline(in, line);) {
            std::string word, name;
            const std::size_t at = line.find_first_not_of(" \t");
            // Accepts a line starting with "blacklist" after leading blanks; the rest, trimmed of
            // blanks and a trailing CR, is the module name, so "  blacklist pn533-usb\r" gives
            // "pn533_usb".
            if (at == std::string::npos || line.compare(at, 9, "blacklist") != 0)
                continue;
            name = line.substr(at + 9);
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t\r") + 1);
            // The kernel takes - and _ in a module's name as one.
            std::replace(name.begin(), name.end(), '-', '_');
            if (name == driver)
                return f.path().string();
        }
    }
    return {};
}

std::string userName()
{
    // Falls back to the literal "$USER", so that the suggested commands still work when pasted
    // into a shell.
    if (const passwd *pw = ::getpwuid(::getuid()))
        return pw->pw_name;
    return "$USER";
}

}  // namespace

bool processHasGroup(gid_t gid)
{
    // The effective group is checked first, because it need not appear in the supplementary list.
    if (::getegid() == gid)
        return true;
    // A first call with size 0 gives the count, and a failed second call counts as not in the
    // group.
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0 && ::getgroups(n, groups.data()) < 0)
        return false;
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Works from the group database, which applies from the next login on, unlike processHasGroup(),
// which reads what this process has now.
bool userHasGroupAtLogin(const std::string &user, gid_t gid)
{
    const passwd *pw = ::getpwnam(user.c_str());
    if (!pw)
        return false;
    if (pw->pw_gid == gid)
        return true;
    // Starts with 64 slots; when that is too few, getgrouplist() fails and sets n to the count it
    // needs, and one retry is made with that size.
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (::getgrouplist(user.c_str(), pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(user.c_str(), pw->pw_gid, groups.data(), &n) < 0)
            return false;
    }
    groups.resize(static_cast<std::size_t>(n));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Turns commands into prose: an entry starting with "# " is text as it stands, and any other is
// quoted as "run". Entries are joined by "; ", or by a space after a colon, and a trailing colon
// is dropped. For example, {"sudo modprobe -r nfc", "# then x:", "y"} gives Run "sudo modprobe -r
// nfc"; then x: run "y".
std::string inWords(const std::vector<std::string> &commands)
{
    std::string text;
    for (const std::string &c : commands) {
        if (!text.empty())
            text += text.back() == ':' ? " " : "; ";
        if (c.starts_with("# "))
            text += c.substr(2);
        else
            text += (text.empty() ? "Run \"" : "run \"") + c + "\"";
    }
    if (!text.empty() && text.back() == ':')
        text.pop_back();
    return text;
}

std::vector<UsbNfcDevice> usbNfcDevices(const UsbNfcRoots &roots)
{
    std::vector<UsbNfcDevice> devices;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(roots.busUsb, ec)) {
        const std::string name = entry.path().filename().string();
        // Interface entries are skipped; hubs and other devices are dropped below because their
        // ids are not in kKnown.
        if (name.find(':') != std::string::npos)
            continue;  // an interface of a device, not the device
        std::optional<UsbIdentity> usb = usbDeviceAt(entry.path());
        if (!usb ||
            std::find(std::begin(kKnown), std::end(kKnown), usb->vendor + ":" + usb->product) == std::end(kKnown))
            continue;
        UsbNfcDevice d;
        d.device = name;
        d.usb = std::move(*usb);
        d.usb.usbPort = name;
        d.busnum = numberIn(entry.path() / "busnum");
        d.devnum = numberIn(entry.path() / "devnum");
        // The node is left empty when either number is unknown, and usbNfcBlock() then skips the
        // permission check.
        if (d.busnum && d.devnum)
            d.node = roots.devBusUsb + "/" + threeDigits(d.busnum) + "/" + threeDigits(d.devnum);
        // Its interfaces ("1-2:1.0") and the driver of each.
        std::error_code ec2;
        // Lists the same directory again and collects the interfaces named after this device, such
        // as "1-2:1.0" for "1-2".
        for (const fs::directory_entry &sub : fs::directory_iterator(roots.busUsb, ec2)) {
            const std::string iface = sub.path().filename().string();
            if (!iface.starts_with(name + ":"))
                continue;
            std::error_code ec3;
            const fs::path driver = fs::read_symlink(sub.path() / "driver", ec3);
            if (!ec3 && !driver.filename().empty())
                d.drivers.push_back(driver.filename().string());
        }
        // Sorted and deduplicated, so a driver bound to several interfaces appears once, and
        // usbNfcBlock() checks the drivers in name order.
        std::sort(d.drivers.begin(), d.drivers.end());
        d.drivers.erase(std::unique(d.drivers.begin(), d.drivers.end()), d.drivers.end());
        devices.push_back(std::move(d));
    }
    // Sorted by sysfs name, so the note lists the readers in a stable order.
    std::sort(devices.begin(), devices.end(), [](const auto &a, const auto &b) { return a.device < b.device; });
    return devices;
}

const UsbNfcDevice *deviceOfConnstring(const std::vector<UsbNfcDevice> &devices, const std::string &connstring)
{
    // "acr122_usb:001:005": the bus and the address, the last two fields.
    const std::size_t second = connstring.rfind(':');
    // A colon at position 0 is refused, because second - 1 would wrap and the search below would
    // find the same colon again.
    if (second == std::string::npos || second == 0)
        return nullptr;
    const std::size_t first = connstring.rfind(':', second - 1);
    if (first == std::string::npos || first == 0)
        return nullptr;  // no driver's name before them
    const auto number = [](const std::string &text) -> unsigned {
        if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    };
    // "acr122_usb:001:005" gives bus 1 and address 5; a field that is not one to three digits
    // gives 0.
    const unsigned bus = number(connstring.substr(first + 1, second - first - 1)),
                   address = number(connstring.substr(second + 1));
    for (const UsbNfcDevice &d : devices)
        if (bus != 0 && d.busnum == bus && d.devnum == address)
            return &d;
    return nullptr;
}

UsbNfcBlock usbNfcBlock(const UsbNfcDevice &device, const std::string &user, const UsbNfcRoots &roots)
{
    UsbNfcBlock b;
    struct stat st {};
    // Only a node that exists and that this process cannot both read and write counts as a
    // permission problem.
    if (!device.node.empty() && ::stat(device.node.c_str(), &st) == 0 &&
        ::access(device.node.c_str(), R_OK | W_OK) != 0) {
        b.kind = UsbNfcBlock::Kind::NoPermission;
        if (const passwd *pw = ::getpwuid(st.st_uid))
            b.owner = pw->pw_name;
        else
            b.owner = std::to_string(st.st_uid);
        if (const group *gr = ::getgrgid(st.st_gid))
            b.group = gr->gr_name;
        else
            b.group = std::to_string(st.st_gid);
        b.mode = lsMode(st.st_mode);
        // The group can help only when it is not root's and it has both read and write.
        b.groupMayUse = st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        b.inGroupNow = processHasGroup(st.st_gid);
        b.inGroupAtLogin = userHasGroupAtLogin(user, st.st_gid);
        const std::string file = device.node + " (" + b.owner + ":" + b.group + " " + b.mode + ")";
        // The four cases run from the least to the most that the user can do: no group grants
        // access; the group should already work; joining it needs a new login; or the user must be
        // added to the group first.
        if (!b.groupMayUse) {
            b.why = "no permission: only root may open its device file " + file +
                    "; libnfc6's udev rule gives these readers to the group plugdev";
            b.commands = {"sudo apt-get install libnfc6", "# then unplug the reader and plug it in again"};
        } else if (b.inGroupNow) {
            b.why = "no permission on its device file " + file + ", although " + user + " is in the group " + b.group;
            b.commands = {"# ask an administrator"};
        } else if (b.inGroupAtLogin) {
            b.why = "no permission yet: its device file " + file + " belongs to the group " + b.group + ", which " +
                    user + " is in from the next login on";
            b.commands = {"# log out and in again"};
        } else {
            b.why = "no permission: its device file " + file + " belongs to the group " + b.group + ", which " + user +
                    " is not in";
            b.commands = {"sudo usermod -aG " + b.group + " " + user, "# then log out and in again"};
        }
        return b;
    }
    // The first driver other than usbfs, in name order, decides the case; usbfs belongs to the
    // userspace claim handled below.
    for (const std::string &driver : device.drivers) {
        if (driver == "usbfs")
            continue;
        b.kind = UsbNfcBlock::Kind::KernelDriver;
        b.driver = driver;
        b.blacklistFile = blacklisting(driver, roots.modprobeDir);
        b.why = "the kernel's own driver " + driver + " has it, so libnfc cannot claim it";
        b.commands = {"sudo modprobe -r " + driver};
        // With no blacklist found, libnfc's own blacklist is suggested; with one found, it is only
        // noted that it takes effect from the next boot.
        if (b.blacklistFile.empty())
            b.commands.insert(b.commands.end(), {"# and to keep it off from the next boot on, libnfc's blacklist:",
                                                 "printf '" + std::string(kBlacklistLines) +
                                                     "' | sudo tee /etc/modprobe.d/" + kBlacklist});
        else
            b.commands.push_back("# " + b.blacklistFile +
                                 " blacklists it, so it was loaded by hand or before that "
                                 "file was there: it stays off from the next boot on");
        return b;
    }
    // With no kernel driver and no usbfs, nothing is known to block the reader, and b is returned
    // with no kind set here.
    if (std::find(device.drivers.begin(), device.drivers.end(), "usbfs") == device.drivers.end())
        return b;
    b.kind = UsbNfcBlock::Kind::Claimed;
    const std::string stopPcscd = "sudo systemctl stop pcscd.socket pcscd.service";
    // A process seen holding the node comes first. Failing that, a running pcscd is only
    // suspected, and seenOpen stays false so that the wording says "most likely".
    if (const long pid = openedBy(device.node, roots.proc)) {
        b.pid = pid;
        b.program = firstLine(fs::path(roots.proc) / std::to_string(pid) / "comm");
        b.seenOpen = true;
    } else if (const long pcscd = runningAs("pcscd", roots.proc)) {
        b.pid = pcscd;
        b.program = "pcscd";
    }
    // Names the holder as precisely as is known: a program with its pid, a bare pid, or "a
    // program".
    const std::string who = b.pid == 0          ? "a program"
                            : b.program.empty() ? "process " + std::to_string(b.pid)
                                                : b.program + " (process " + std::to_string(b.pid) + ")";
    if (b.program == "pcscd") {
        b.why = (b.seenOpen ? who + " has claimed it"
                            : "a program has claimed it, most likely " + who +
                                  ", the smart-card daemon, whose CCID driver takes this "
                                  "reader") +
                ": while pcscd runs, libnfc's open of the reader fails, or pcscd takes it back. Stop pcscd (it "
                "starts again when a smart-card program asks for it)";
        b.commands = {stopPcscd};
    } else if (b.program == "rfnfcbridge") {
        b.why = "a connection of the reader library has it (its NFC bridge, " + who +
                "); close that connection, or the program that made it";
        b.commands = {"# close the connection (closecomm), or the program that made it"};
    } else if (b.pid != 0) {
        b.why = who + " has claimed it, so libnfc cannot; close that program";
        b.commands = {"# close " + who};
    } else {
        b.why = "another program has claimed it (its interface's driver is usbfs), so libnfc cannot; which one, "
                "only root may see";
        // Without a node, the suggested command covers every USB device node.
        b.commands = {"sudo fuser -v " + (device.node.empty() ? std::string("/dev/bus/usb/*/*") : device.node)};
    }
    return b;
}

// Gives, for example, "04e6:5591, no serial number, in USB port 1-2 (bus 1, device 5)", where
// names and serial appear only when sysfs gave them.
std::string describe(const UsbNfcDevice &device)
{
    std::string text = device.usb.vendor + ":" + device.usb.product;
    if (!device.usb.manufacturer.empty())
        text += " " + device.usb.manufacturer;
    if (!device.usb.productName.empty())
        text += " " + device.usb.productName;
    text += device.usb.serial.empty() ? ", no serial number" : ", serial " + device.usb.serial;
    text += ", in USB port " + device.device;
    if (device.busnum && device.devnum)
        text += " (bus " + std::to_string(device.busnum) + ", device " + std::to_string(device.devnum) + ")";
    return text;
}

std::string usbNfcBlockNote(const std::vector<std::string> &listed, const UsbNfcRoots &roots)
{
    const std::vector<UsbNfcDevice> devices = usbNfcDevices(roots);
    std::string note;
    const std::string user = userName();
    for (const UsbNfcDevice &d : devices) {
        const UsbNfcBlock b = usbNfcBlock(d, user, roots);
        if (b.kind == UsbNfcBlock::Kind::None)
            continue;
        bool isListed = false;
        // Compares pointers into the same devices vector, which is why deviceOfConnstring() is
        // given that vector and not a fresh listing.
        for (const std::string &name : listed)
            isListed = isListed || deviceOfConnstring(devices, name) == &d;
        // Each blocked reader adds one or two sentences, separated by a space; when no reader is
        // blocked, the note is empty.
        note += (note.empty() ? "" : " ") + std::string("USB NFC reader ") + describe(d) +
                (isListed ? "" : ", not listed by libnfc") + ": " + b.why + ". " + inWords(b.commands) + ".";
    }
    return note;
}

}  // namespace rfdll
