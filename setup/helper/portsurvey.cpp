#include "portsurvey.h"

#include "driversetup.h"
#include "frame.h"
#include "udevrule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    c.timeoutMs = rfdll::timeoutMs();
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

    if (holder == "brltty") {
        Fix f{Fix::Kind::RemoveBrltty, "Remove brltty…", {}, {}, {}, {}};
        f.question = "brltty, the braille display daemon, has claimed this adapter. Unless a braille display is "
                     "used on this computer, remove it.";
        f.commands = {"sudo apt-get remove brltty"};
        fixes.push_back(std::move(f));
    }
    return fixes;
}

std::vector<Port> survey(const std::vector<std::string> &paths, const Context &context)
{
    const auto deadline = rfdll::Clock::now() + std::chrono::milliseconds(context.timeoutMs);
    rfdll::ProbeResult result = rfdll::probePorts(paths, deadline, {}, /*keepWinner=*/false);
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
    return ports;
}

std::string stateLine(const Port &port, const Context &context)
{
    const rfdll::PortReport &r = port.report;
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
    std::string text = printable(r.path) + " is " + port.number() + " for the reader library";
    if (port.usb)
        text += ", on the USB adapter " + usbText(*port.usb) +
                (port.usb->driver.empty() ? "" : " (driver " + printable(port.usb->driver) + ")");
    text += ".\n\n";

    switch (r.state) {
    case rfdll::PortState::Reader:
        text += "A reader answered here (" + readerKind() + "). \"Connet Reader\" takes it unless a port before it "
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
            if (!a->groupMayUse)
                text += "Its group may not both read and write it, so joining " + a->group + " would not help.";
            else if (a->inGroupNow)
                text += "You are in the group " + a->group + ", and still may not open it.";
            else if (a->inGroupAtLogin)
                text += context.user + " has been added to the group " + a->group +
                        ", but that takes effect at the next login: log out and in again.";
            else if (a->tty.empty())
                text += context.user + " is not in the group " + a->group + ", but this is no serial port the "
                        "system knows, so joining " + a->group + " is not offered.";
            else
                text += context.user + " is not in the group " + a->group + ".";
        } else {
            text += "This user may not open it.";
        }
        break;
    case rfdll::PortState::Held: {
        const std::string who = holderProgram(port);
        text += "Another program has it" + (r.holder ? ": " + printable(rfdll::describe(*r.holder)) : std::string()) +
                ". ";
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

}  // namespace portsetup
