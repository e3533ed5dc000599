#include "portsurvey.h"

#include "driversetup.h"
#include "frame.h"
#include "link.h"
#include "udevrule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace portsetup {
namespace {

constexpr char kPortAccessName[] = "rfreader-port-access";
constexpr char kUsermod[] = "/usr/sbin/usermod";

std::string lsMode(mode_t mode)
{
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
    const char *letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

std::string nameOfUser(uid_t uid)
{
    if (const passwd *pw = ::getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

std::string nameOfGroup(gid_t gid)
{
    if (const group *gr = ::getgrgid(gid))
        return gr->gr_name;
    return std::to_string(gid);
}

bool processHasGroup(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0 && ::getgroups(n, groups.data()) < 0)
        return false;
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool databaseHasUserInGroup(const std::string &user, gid_t gid)
{
    const passwd *pw = ::getpwnam(user.c_str());
    if (!pw)
        return false;
    if (pw->pw_gid == gid)
        return true;
    const gid_t primary = pw->pw_gid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (::getgrouplist(user.c_str(), primary, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(user.c_str(), primary, groups.data(), &n) < 0)
            return false;
    }
    groups.resize(static_cast<std::size_t>(n));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// The first line of the tty's "dev" under sysClassTty ("188:0"), if it is
// a file (never a FIFO that would wait for a writer).
std::optional<std::string> ttyNumber(const std::string &sysClassTty, const std::string &name)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dev = fs::path(sysClassTty) / name / "dev";
    if (name.empty() || name == "." || name == ".." || !fs::is_regular_file(dev, ec))
        return std::nullopt;
    std::ifstream in(dev);
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    return line;
}

std::string numberText(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

// The tty's name in sysfs: the path's own name (ttyUSB0), or that of the
// device it links to (/dev/serial/by-id/... -> ttyUSB0). A name whose tty
// has another device number than the node at path is not its name (a link
// called ttyUSB0 elsewhere, to another device).
std::optional<rfdll::UsbIdentity> usbOf(const std::string &path, const std::string &sysClassTty)
{
    namespace fs = std::filesystem;
    struct stat st {};
    const bool node = ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    const auto mayBe = [&](const std::string &name) {
        const std::optional<std::string> number = ttyNumber(sysClassTty, name);
        return !node || !number || *number == numberText(st.st_rdev);
    };
    const std::string name = fs::path(path).filename().string();
    if (mayBe(name))
        if (auto usb = rfdll::usbIdentity(sysClassTty, name))
            return usb;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !mayBe(real.filename().string()))
        return std::nullopt;
    return rfdll::usbIdentity(sysClassTty, real.filename().string());
}

// The tty under sysClassTty, by the path's own name or that of the node it
// links to, whose "dev" is rdev; empty when there is none.
std::string ttyWithNumber(const std::string &path, const std::string &sysClassTty, dev_t rdev)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string names[] = {fs::path(path).filename().string(), fs::canonical(path, ec).filename().string()};
    for (const std::string &name : names)
        if (ttyNumber(sysClassTty, name) == numberText(rdev))
            return name;
    return {};
}

std::string holderProgram(const Port &port)
{
    return port.report.state == rfdll::PortState::Held && port.report.holder ? port.report.holder->program
                                                                             : std::string();
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

// "RFRD, protocol 1", from the identity the library looks for.
std::string readerKind()
{
    const auto &id = rfproto::kIdentity;
    return std::string(std::begin(id), std::end(id) - 1) + ", protocol " + std::to_string(id[sizeof id - 1]);
}

}  // namespace

std::vector<UsbNfcReader> usbNfcReaders(const std::string &sysBusUsb)
{
    // The USB ids of the readers that libnfc's USB drivers take.
    static constexpr std::string_view kKnown[] = {"04cc:0531", "04cc:2533", "04e6:5591", "04e6:5594", "054c:0193",
                                                  "054c:02e1", "1fd3:0608", "072f:2200", "072f:90cc"};
    namespace fs = std::filesystem;
    const auto attribute = [](const fs::path &file) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec))
            return std::string();
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line.substr(0, 128);
    };
    std::vector<UsbNfcReader> readers;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(sysBusUsb, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(':') != std::string::npos)
            continue;  // an interface of a device, not the device
        UsbNfcReader r{name, {}, {}, 0, 0};
        r.usb.vendor = attribute(entry.path() / "idVendor");
        r.usb.product = attribute(entry.path() / "idProduct");
        const std::string id = r.usb.vendor + ":" + r.usb.product;
        if (std::find(std::begin(kKnown), std::end(kKnown), id) == std::end(kKnown))
            continue;
        r.usb.manufacturer = attribute(entry.path() / "manufacturer");
        r.usb.productName = attribute(entry.path() / "product");
        r.usb.serial = attribute(entry.path() / "serial");
        r.busnum = static_cast<unsigned>(std::strtoul(attribute(entry.path() / "busnum").c_str(), nullptr, 10));
        r.devnum = static_cast<unsigned>(std::strtoul(attribute(entry.path() / "devnum").c_str(), nullptr, 10));
        readers.push_back(std::move(r));
    }
    std::sort(readers.begin(), readers.end(), [](const auto &a, const auto &b) { return a.device < b.device; });
    return readers;
}

namespace {
std::mutex gNoteLock;
std::string gNote;  // what the last listing of USB NFC readers did
}  // namespace

std::vector<UsbNfcReader> listUsbNfcReaders(int timeoutMs, const std::string &sysBusUsb)
{
    std::string note;
    std::vector<UsbNfcReader> readers;
    if (!rfdll::usbReadersSupported()) {
        note = "none on this platform";
    } else {
        std::string said;
        const std::vector<std::string> names =
            rfdll::usbReaders(said, rfdll::Budget::open(timeoutMs, rfdll::Clock::now()));
        if (said.starts_with("libnfc not asked")) {
            readers = usbNfcReaders(sysBusUsb);
            note = "listed from sysfs by the USB ids of the readers libnfc drives, as libnfc could not be asked (" +
                   printable(said) + ")";
        } else {
            note = "listed by libnfc in the library's bridge: " + printable(said);
            const std::vector<UsbNfcReader> known = usbNfcReaders(sysBusUsb);
            for (const std::string &name : names) {
                UsbNfcReader r;
                r.name = name;
                // "driver:BBB:DDD": the bus and device numbers, as sysfs has them.
                unsigned bus = 0, dev = 0;
                const auto colon = name.find(':');
                if (colon != std::string::npos && std::sscanf(name.c_str() + colon + 1, "%u:%u", &bus, &dev) == 2)
                    for (const UsbNfcReader &k : known)
                        if (k.busnum == bus && k.devnum == dev) {
                            r.device = k.device;
                            r.usb = k.usb;
                        }
                readers.push_back(std::move(r));
            }
        }
    }
    const std::lock_guard lock(gNoteLock);
    gNote = note;
    return readers;
}

std::string lastUsbNfcNote()
{
    const std::lock_guard lock(gNoteLock);
    return gNote.empty() ? "not looked for" : gNote;
}

std::string Port::portNumber(std::size_t index)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%zX", index + 1);
    return std::string("com") + digits;
}

std::optional<Access> accessOf(const std::string &path, const std::string &user, const std::string &sysClassTty)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    Access a;
    a.owner = nameOfUser(st.st_uid);
    a.group = nameOfGroup(st.st_gid);
    a.gid = st.st_gid;
    a.mode = lsMode(st.st_mode);
    a.groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    a.inGroupNow = processHasGroup(st.st_gid);
    a.inGroupAtLogin = databaseHasUserInGroup(user, st.st_gid);
    if (S_ISCHR(st.st_mode))
        a.tty = ttyWithNumber(path, sysClassTty, st.st_rdev);
    return a;
}

Context defaultContext()
{
    Context c;
    c.user = nameOfUser(::getuid());
    c.portAccess = setup::directoryPart(setup::executablePath(), setup::PathStyle::Posix) + kPortAccessName;
    // As long to answer here as a port gets from "Connet Reader".
    c.timeoutMs = rfdll::recentSettings().timeoutMs;
    c.userConfig = rfdll::userSettingsFile();
    const auto absolute = [](const char *value) { return value && value[0] == '/' ? std::string(value) : ""; };
    std::string stateHome = absolute(std::getenv("XDG_STATE_HOME"));
    std::string home = absolute(std::getenv("HOME"));
    if (home.empty())
        if (const passwd *pw = ::getpwuid(::getuid()))
            home = absolute(pw->pw_dir);
    if (stateHome.empty() && !home.empty())
        stateHome = home + "/.local/state";
    if (!stateHome.empty())
        c.traceFile = stateHome + "/rfreader/trace.log";
    return c;
}

std::string usbText(const rfdll::UsbIdentity &usb)
{
    std::string text = usb.vendor + ":" + usb.product;
    if (!usb.manufacturer.empty())
        text += " " + usb.manufacturer;
    if (!usb.productName.empty())
        text += " " + usb.productName;
    text += usb.serial.empty() ? ", no serial number" : ", serial " + usb.serial;
    return printable(text);
}

std::vector<Fix> fixesFor(const Port &port, const Context &context)
{
    std::vector<Fix> fixes;
    const bool noPermission = port.report.state == rfdll::PortState::NoPermission;
    const std::string holder = holderProgram(port);

    if (port.usb && (noPermission || holder == "ModemManager")) {
        const RuleFields fields{port.usb->vendor, port.usb->product, port.usb->serial};
        if (fieldProblem(fields).empty()) {
            const std::string file = std::string(kRulesDir) + "/" + ruleFileName(fields);
            const std::string rule = ruleLine(fields);
            Fix f{Fix::Kind::DeviceAccess, "Give me this adapter…", {}, {}, {}, {}};
            f.question = "Write a udev rule for the adapter " + usbText(*port.usb) +
                         (fields.serial.empty() ? " (it has no serial number, so the rule covers every adapter of "
                                                  "this kind)"
                                                : "") +
                         ", so that whoever is logged in at this computer may use it and ModemManager leaves it "
                         "alone, and reload udev? This needs an administrator's password.\n\n" +
                         file + ":\n" + rule;
            // Only by its full path: pkexec looks a bare name up in PATH.
            // Without one (the helper's own path unknown) it is done by hand.
            if (context.portAccess.starts_with('/')) {
                f.privileged = {context.portAccess, fields.vendor, fields.product};
                if (!fields.serial.empty())
                    f.privileged.push_back(fields.serial);
            }
            f.commands = {"echo '" + rule + "' | sudo tee " + file + " >/dev/null"};
            for (const std::vector<std::string> &args : udevadmCalls())
                f.commands.push_back("sudo udevadm " + joined(args));
            f.done = "The rule is in place. If the port does not open now, unplug the adapter and plug it in again.";
            fixes.push_back(std::move(f));
        }
    }

    if (noPermission && port.access && port.access->groupMayUse && port.access->gid != 0 &&
        !port.access->inGroupAtLogin && !port.access->tty.empty() && isAccountName(context.user) &&
        isAccountName(port.access->group)) {
        const std::string &g = port.access->group;
        Fix f{Fix::Kind::JoinGroup, "Join the group " + g + "…", {}, {}, {}, {}};
        f.question = "Add " + context.user + " to the group " + g + ", which may use every port that belongs to " + g +
                     "? This needs an administrator's password, and takes effect at the next login.";
        f.privileged = {kUsermod, "-a", "-G", g, context.user};
        f.commands = {"sudo usermod -a -G " + g + " " + context.user};
        f.done = context.user + " is in the group " + g + " from the next login on: log out and in again.";
        fixes.push_back(std::move(f));
    }

    // A port that only root may use, and no USB adapter to give (a built-in
    // one): a rule for that port gives it to the group dialout.
    const bool rootOnly = noPermission && port.access && (!port.access->groupMayUse || port.access->gid == 0);
    if (rootOnly && !port.usb && !port.access->tty.empty() && kernelNameProblem(port.access->tty).empty()) {
        const std::string &kernel = port.access->tty;
        const std::string file = std::string(kRulesDir) + "/" + portRuleFileName(kernel);
        const std::string rule = portRuleLine(kernel);
        Fix f{Fix::Kind::PortToGroup, std::string("Give this port to ") + kPortGroup + "…", {}, {}, {}, {}};
        f.question = "Write a udev rule that gives the port " + kernel + " to the group " + kPortGroup +
                     " (mode 0660), so that its members may use it, and reload udev? This needs an administrator's "
                     "password.\n\n" +
                     file + ":\n" + rule;
        if (context.portAccess.starts_with('/'))
            f.privileged = {context.portAccess, "--port", kernel};
        f.commands = {"echo '" + rule + "' | sudo tee " + file + " >/dev/null"};
        for (const std::vector<std::string> &args : udevadmCalls())
            f.commands.push_back("sudo udevadm " + joined(args));
        f.done = std::string("The port belongs to the group ") + kPortGroup + " now. Unless you are in " + kPortGroup +
                 ", join it too.";
        fixes.push_back(std::move(f));
    }

    if (holder == "brltty") {
        Fix f{Fix::Kind::RemoveBrltty, "Remove brltty…", {}, {}, {}, {}};
        f.question = "brltty, the braille display daemon, has claimed this adapter. Unless a braille display is "
                     "used on this computer, remove it.";
        f.commands = {"sudo apt-get remove brltty"};
        fixes.push_back(std::move(f));
    }
    return fixes;
}

std::vector<Port> survey(const std::vector<std::string> &paths, const Context &context,
                         const std::vector<UsbNfcReader> &nfc)
{
    const rfdll::Budget budget = rfdll::Budget::open(context.timeoutMs, rfdll::Clock::now());
    rfdll::ProbeResult result = rfdll::probePorts(paths, budget, {}, /*keepWinner=*/false);
    std::vector<Port> ports;
    for (std::size_t i = 0; i < result.ports.size(); ++i) {
        Port p;
        p.index = i;
        p.report = std::move(result.ports[i]);
        p.usb = usbOf(p.report.path, context.sysClassTty);
        if (p.report.state == rfdll::PortState::NoPermission)
            p.access = accessOf(p.report.path, context.user, context.sysClassTty);
        p.fixes = fixesFor(p, context);
        ports.push_back(std::move(p));
    }
    for (const UsbNfcReader &reader : nfc) {
        Port p;
        p.index = ports.size();
        p.nfc = reader;
        p.usb = reader.usb;
        p.report.path = !reader.name.empty() ? reader.name : "usb:" + reader.device;
        ports.push_back(std::move(p));
    }
    return ports;
}

std::string stateLine(const Port &port, const Context &context)
{
    const rfdll::PortReport &r = port.report;
    if (port.nfc)
        return "USB NFC reader (libnfc opens it at \"Connet Reader\")";
    switch (r.state) {
    case rfdll::PortState::Reader:
        return "reader found (" + readerKind() + ")";
    case rfdll::PortState::Silent:
        return "no reader answered within " + std::to_string(context.timeoutMs) + " ms";
    case rfdll::PortState::Held:
        return r.holder ? "held by " + printable(rfdll::describe(*r.holder)) : "held by another program";
    case rfdll::PortState::NoPermission:
        if (port.access)
            return "no permission (" + port.access->owner + ":" + port.access->group + " " + port.access->mode +
                   (port.access->inGroupNow ? ")" : ", you are not in " + port.access->group + ")");
        return "no permission";
    default:
        break;
    }
    std::string line = rfdll::stateName(r.state);
    if (!r.detail.empty() && r.state != rfdll::PortState::Absent)
        line += " (" + printable(r.detail) + ")";
    return line;
}

std::string details(const Port &port, const Context &context)
{
    const rfdll::PortReport &r = port.report;
    if (port.nfc)
        return (port.nfc->name.empty() ? "The USB device " + printable(port.nfc->device)
                                       : "libnfc's " + printable(port.nfc->name)) +
               " is an NFC reader of a kind that libnfc drives" +
               (port.nfc->usb.vendor.empty() ? std::string() : " (" + usbText(port.nfc->usb) + ")") +
               ". \"Connet Reader\" tries it as " + port.number() +
               ", after the serial ports, unless one of them has a reader. The helper lists it and does not open it.";
    std::string text = printable(r.path) + " is " + port.number() + " for the reader library";
    if (port.usb)
        text += ", on the USB adapter " + usbText(*port.usb) +
                (port.usb->driver.empty() ? "" : " (driver " + printable(port.usb->driver) + ")");
    text += ".\n\n";

    switch (r.state) {
    case rfdll::PortState::Reader:
        text += "A reader answered here (" + readerKind() +
                "). \"Connet Reader\" takes it unless a port before it "
                "has one too.";
        break;
    case rfdll::PortState::Pn532:
        text += "A PN532 NFC controller answered here" + (r.detail.empty() ? "" : " (" + printable(r.detail) + ")") +
                ". \"Connet Reader\" takes it, through libnfc, unless a port before it has a reader too.";
        break;
    case rfdll::PortState::Absent:
        text += "Nothing is there: the adapter is unplugged, or the port list names a port this computer does not "
                "have.";
        break;
    case rfdll::PortState::Silent:
        text += "The port opened, but nothing answered within " + std::to_string(context.timeoutMs) +
                " ms: no reader is attached, it is switched off, or the device there is not a reader.";
        break;
    case rfdll::PortState::NoPermission:
        if (const auto &a = port.access) {
            text += "It belongs to the user " + a->owner + " and the group " + a->group + ", mode " + a->mode + ". ";
            const bool ruleOffered = std::any_of(port.fixes.begin(), port.fixes.end(),
                                                 [](const Fix &f) { return f.kind == Fix::Kind::PortToGroup; });
            if (!a->groupMayUse || a->gid == 0)
                text += (a->gid == 0 ? "Only root may use it" : "Its group may not both read and write it") +
                        std::string(", so joining ") + a->group + " would not help. " +
                        (ruleOffered ? std::string("A udev rule can give this port to the group ") + kPortGroup +
                                           " instead: \"Give this port to " + kPortGroup + "…\"."
                                     : "An administrator can give it to a group you may join.");
            else if (a->inGroupNow)
                text += "You are in the group " + a->group + ", and still may not open it.";
            else if (a->inGroupAtLogin)
                text += context.user + " has been added to the group " + a->group +
                        ", but that takes effect at the next login: log out and in again.";
            else if (a->tty.empty())
                text += context.user + " is not in the group " + a->group +
                        ", but this is no serial port the "
                        "system knows, so joining " +
                        a->group + " is not offered.";
            else
                text += context.user + " is not in the group " + a->group + ".";
        } else {
            text += "This user may not open it.";
        }
        break;
    case rfdll::PortState::Held: {
        const std::string who = holderProgram(port);
        text +=
            "Another program has it" + (r.holder ? ": " + printable(rfdll::describe(*r.holder)) : std::string()) + ". ";
        if (who == "ModemManager")
            text += "ModemManager probes new serial devices for modems; the access fix below also tells it to "
                    "leave this adapter alone.";
        else if (who == "brltty")
            text += "brltty, the braille display daemon, claims some USB serial adapters for good.";
        else if (who == "rwrf")
            text += "That is the reader program itself, connected to this port: nothing needs fixing. Close its "
                    "connection to check the port here.";
        else
            text += "Close that program, then check again.";
        break;
    }
    default:
        text += std::string("The library says: ") + rfdll::stateName(r.state) +
                (r.detail.empty() ? "" : ", " + printable(r.detail)) + ".";
    }

    if (port.usb && (r.state == rfdll::PortState::NoPermission || holderProgram(port) == "ModemManager")) {
        const std::string problem = fieldProblem({port.usb->vendor, port.usb->product, port.usb->serial});
        if (!problem.empty())
            text += "\n\nNo udev rule can be written for this adapter: " + problem + ".";
    }
    return text;
}

namespace {

using rfdll::PortState;

// "/dev/ttyUSB0 (FTDI FT232R USB UART, serial A1B2C3)"
std::string portWithAdapter(const Port &port)
{
    std::string text = printable(port.report.path);
    if (port.usb) {
        std::string adapter = port.usb->manufacturer;
        if (!port.usb->productName.empty())
            adapter += (adapter.empty() ? "" : " ") + port.usb->productName;
        if (adapter.empty())
            adapter = port.usb->vendor + ":" + port.usb->product;
        if (!port.usb->serial.empty())
            adapter += ", serial " + port.usb->serial;
        text += " (" + printable(adapter) + ")";
    }
    return text;
}

std::string heldLine(const Port &port)
{
    const std::optional<rfdll::Holder> &h = port.report.holder;
    const std::string who = !h                   ? "another program"
                            : h->pid == 0        ? "another program (" + printable(h->unknown) + ")"
                            : h->program.empty() ? "process " + std::to_string(h->pid)
                                                 : printable(h->program) + " (process " + std::to_string(h->pid) + ")";
    std::string next = "close it, then Check again.";
    if (h && h->program == "ModemManager")
        next = "\"Give me this adapter…\" below tells it to leave the adapter alone.";
    else if (h && h->program == "brltty")
        next = "unless a braille display is used here, remove brltty (\"Remove brltty…\" below).";
    else if (h && !h->lockFile.empty())
        next = "close it (or remove the lock file if that process is not really using the port), then Check again.";
    return portWithAdapter(port) + " is held by " + who + ": " + next;
}

std::string noPermissionLine(const Port &port)
{
    const std::string path = printable(port.report.path);
    const auto offers = [&](Fix::Kind kind) {
        for (const Fix &f : port.fixes)
            if (f.kind == kind)
                return "\"" + f.label + "\"";
        return std::string();
    };
    const std::optional<Access> &a = port.access;
    if (!a)
        return "You may not open " + path + ". Check again, or ask an administrator.";
    if (!a->groupMayUse || a->gid == 0) {
        const std::string rule = offers(Fix::Kind::PortToGroup), adapter = offers(Fix::Kind::DeviceAccess);
        return "Only root may open " + path + " (" + a->owner + ":" + a->group + " " + a->mode + "): " +
               (!rule.empty()      ? rule + " below gives it to the group " + kPortGroup + "."
                : !adapter.empty() ? adapter + " below gives it to you."
                                   : "an administrator has to give it to a group you may join.");
    }
    if (a->inGroupNow)
        return "You may not open " + path + ", although you are in its group " + a->group +
               ": check its permissions (" + a->mode + "), or ask an administrator.";
    if (a->inGroupAtLogin)
        return "You may not open " + path + " yet: you are in the group " + a->group +
               " from your next login on. Log out and in again.";
    std::string line = "You may not open " + path + ": it belongs to the group " + a->group + ", which you are not in.";
    const std::string join = offers(Fix::Kind::JoinGroup), adapter = offers(Fix::Kind::DeviceAccess);
    if (!adapter.empty() || !join.empty())
        line += " Use " + (adapter.empty() ? join : join.empty() ? adapter : adapter + " or " + join) + " below.";
    else
        line += " Ask an administrator to add you to it.";
    return line;
}

std::string plural(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string summary(const std::vector<Port> &ports, const Context &context)
{
    if (ports.empty())
        return "There is no serial port to try: plug the reader in, then Check again.";
    const auto first = [&](auto &&test) -> const Port * {
        for (const Port &p : ports)
            if (test(p))
                return &p;
        return nullptr;
    };
    const auto serial = [](const Port &p) { return !p.nfc; };
    const auto is = [&](PortState state) {
        return first([&](const Port &p) { return serial(p) && p.report.state == state; });
    };
    if (const Port *p = first([](const Port &q) {
            return !q.nfc && (q.report.state == PortState::Reader || q.report.state == PortState::Pn532);
        }))
        return "A reader answered on " + portWithAdapter(*p) + ", " + p->number() + ": \"Connet Reader\" will find it.";
    if (const Port *p = first([](const Port &q) {
            return q.report.state == PortState::Held && q.report.holder && q.report.holder->program == "rwrf";
        }))
        return "Connected: rwrf has the reader on " + printable(p->report.path) + ".";
    if (const Port *p = first([](const Port &q) { return q.nfc.has_value(); }))
        return "An NFC reader is on USB (" + usbText(p->nfc->usb) + "): \"Connet Reader\" tries it as " + p->number() +
               ", after the serial ports.";
    if (const Port *p = is(PortState::Held))
        return heldLine(*p);
    if (const Port *p = is(PortState::NoPermission))
        return noPermissionLine(*p);
    if (const Port *p = is(PortState::CannotOpen))
        return printable(p->report.path) + " cannot be opened" +
               (p->report.detail.empty() ? "" : " (" + printable(p->report.detail) + ")") +
               ": unplug the adapter, plug it in again, then Check again.";
    const std::size_t absent = std::count_if(ports.begin(), ports.end(), [](const Port &p) {
        return p.report.state == PortState::Absent || p.report.state == PortState::NotADevice;
    });
    if (absent == ports.size())
        return ports.size() == 1 ? "There is no port " + printable(ports[0].report.path) +
                                       ": plug the reader in, or \"Try every port\", then Check again."
                                 : "None of the " + std::to_string(ports.size()) +
                                       " ports listed is there: plug the reader in, or \"Try every port\", then "
                                       "Check again.";
    const std::size_t asked = ports.size() - absent;
    const bool answered = is(PortState::NotAReader) != nullptr;
    return plural(asked, "port", "ports") + " tried: " + (asked == 1 ? "nothing" : "none") +
           (answered ? " answered as a reader" : " answered") + " within " + std::to_string(context.timeoutMs) +
           " ms. Check that the reader is plugged in and switched on, then Check again.";
}

std::string pkexecOutcome(const PkexecRun &run)
{
    std::string said;
    for (const char c : run.output.substr(0, 400))
        said += c == '\n' || c == '\r' ? ' ' : c;
    while (!said.empty() && said.back() == ' ')
        said.pop_back();
    said = printable(said);
    const auto contains = [&](const char *text) { return run.output.find(text) != std::string::npos; };
    const std::string byHand = " Run these commands in a terminal instead:";
    switch (run.how) {
    case PkexecRun::How::Missing:
        return "pkexec (polkit) is not installed, so the helper cannot ask for an administrator's password itself." +
               byHand;
    case PkexecRun::How::FailedToStart:
        return "pkexec could not be started" + (said.empty() ? std::string(".") : " (" + said + ").") + byHand;
    case PkexecRun::How::Crashed:
        return "pkexec ended abnormally, so whether it was done is not known: Check again, or run these commands in "
               "a terminal:";
    case PkexecRun::How::Exited:
        break;
    }
    if (run.status == 0)
        return {};
    if (contains("Error getting authority"))
        return "Not done: pkexec could not reach polkit (its service, polkitd, does not run here)." + byHand;
    if (contains("No authentication agent"))
        return "Not done: no password could be asked for, because no polkit authentication agent runs in this "
               "session (as over ssh, or in a bare X session)." +
               byHand;
    if (run.status == 126 || contains("dismissed"))
        return "Not done: the password dialog was closed without an answer. Try again, or run these commands in a "
               "terminal:";
    if (contains("Not authorized"))
        return "Not done: polkit does not let this user do that. An administrator can run these commands in a "
               "terminal:";
    if (run.status == 127)
        return "Not done: pkexec could not get the permission" +
               (said.empty() ? std::string(".") : " (" + said + ").") + byHand;
    return "Not done: " +
           (said.empty() ? "the privileged step failed (exit status " + std::to_string(run.status) + ")" : said) + "." +
           byHand;
}

std::string lastLines(const std::string &path, std::size_t lines)
{
    constexpr long kTail = 64 * 1024;
    // A look first: a device may act when it is opened (a serial port
    // raises its modem lines), and only a regular file is a trace.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
        text.resize(static_cast<std::size_t>(st.st_size - from));
        const ssize_t n = ::pread(fd, text.data(), text.size(), from);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (from > 0 && text.find('\n') != std::string::npos)
            text.erase(0, text.find('\n') + 1);  // a line cut by the window
    }
    ::close(fd);
    std::vector<std::string_view> all;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        all.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += printable(all[i]) + "\n";
    return out;
}

std::string report(const ReportInput &input, const Context &context)
{
    const rfdll::Settings &s = input.settings;
    std::string text = "rfreader setup report\n\n";
    text += "Summary: " + summary(input.ports, context) + "\n";
    text += "User: " + printable(context.user) + "\n";
    text += "Privileged step: " + (context.portAccess.empty() ? "unknown" : printable(context.portAccess)) + "\n\n";
    text += "Ports, in the order the library tries them (" + input.listSource + "):\n";
    if (input.ports.empty())
        text += "  none\n";
    for (const Port &p : input.ports) {
        text += "  " + p.number() + "  " + printable(p.report.path);
        if (p.usb)
            text += "  [" + usbText(*p.usb) + "]";
        text += "  " + stateLine(p, context) + "\n";
        for (const Fix &f : p.fixes)
            text += "      offers: " + f.label + "\n";
    }
    text += "USB NFC readers: " + input.usbNote + "\n\n";

    text += "Configuration in force:\n";
    const auto from = [](const std::string &where) {
        return where.empty() ? std::string(" (default)") : " (" + where + ")";
    };
    std::string ports;
    if (s.ports)
        for (const std::string &port : *s.ports)
            ports += (ports.empty() ? "" : ":") + printable(port);
    text += "  ports: " + (s.ports ? (ports.empty() ? "none" : ports) : std::string("every port of the system")) +
            (s.ports ? from(s.portsFrom) : "") + "\n";
    text += "  timeout_ms: " + std::to_string(s.timeoutMs) + from(s.timeoutFrom) + "\n";
    text += "  trace: " +
            (s.trace.empty()  ? std::string("off")
             : s.trace == "1" ? "standard error"
                              : printable(s.trace)) +
            (s.traceFrom.empty() ? "" : " (" + s.traceFrom + ")") + "\n";
    for (const rfdll::SettingsFile &f : input.files)
        text += "  file " + printable(f.path) + ": " +
                (!f.ignored.empty() ? "not read, " + printable(f.ignored)
                 : f.text           ? "read"
                                    : "not there") +
                "\n";
    for (const std::string &problem : s.problems)
        text += "  left out: " + printable(problem) + "\n";

    if (!s.trace.empty() && s.trace != "1") {
        const std::string tail = lastLines(s.trace, 40);
        text += "\nLast lines of the trace (" + printable(s.trace) + "):\n" + (tail.empty() ? "  none\n" : tail);
    } else {
        text += "\nNo trace file: \"Keep a trace\" keeps one.\n";
    }
    return text;
}

ReportInput gatherReport(std::vector<Port> ports, std::string source)
{
    ReportInput input;
    input.ports = std::move(ports);
    input.listSource = std::move(source);
    for (const std::string &path : rfdll::settingsFiles())
        input.files.push_back(rfdll::readSettingsFile(path));
    input.settings =
        rfdll::settingsFrom(input.files, [](const char *name) { return static_cast<const char *>(std::getenv(name)); });
    input.usbNote = input.settings.ports ? "not looked for, as the ports are listed" : lastUsbNfcNote();
    return input;
}

std::string listSource(const rfdll::Settings &settings)
{
    if (settings.ports)
        return "the ports that " + printable(settings.portsFrom) + " lists";
    return "all serial ports of this computer: USB serial, then ACM, then the built-in ones, then USB NFC readers";
}

std::string stablePath(const std::string &path, const std::string &byIdDir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec)
        return path;
    for (const fs::directory_entry &entry : fs::directory_iterator(byIdDir, ec)) {
        std::error_code ec2;
        if (entry.is_symlink(ec2) && fs::canonical(entry.path(), ec2) == real && !ec2)
            return entry.path().string();
    }
    return path;
}

}  // namespace portsetup
