/*
 * Builds the setup helper's picture of each port. survey() has the reader library probe every
 * path, then fills in the USB identity, the holder's user when another uid owns the holding
 * process, and the permission details of a refused port. It appends any USB NFC readers after the
 * serial ports. fixesFor() turns that picture into the fixes offered, each with a pkexec argv when
 * one can be built and the same steps as shell lines to do by hand. defaultContext() gathers the
 * per-user values these steps read.
 */
#include "portsurvey.h"

#include "driversetup.h"
#include "holderseen.h"
#include "settings.h"
#include "udevrule.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <pwd.h>
#include <unistd.h>

namespace portsetup {
namespace {

constexpr char kPortAccessName[] = "rfreader-port-access";
constexpr char kUsermod[] = "/usr/sbin/usermod";

std::string joined(const std::vector<std::string> &words)
{
    // Joins with single spaces and no quoting, so the words go into a shell line exactly as given.
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

}  // namespace

std::string boardChip(const rfdll::UsbIdentity &usb)
{
    // Ids are compared as exact strings, vendor and product both; the first match names the chip,
    // and no match gives an empty name.
    static constexpr struct {
        std::string_view vendor, product, name;
    } kChips[] = {{"1a86", "7523", "CH340"},
                  {"1a86", "5523", "CH341"},
                  {"0403", "6001", "FT232R"},
                  {"10c4", "ea60", "CP2102"},
                  {"2341", "0043", "Uno's ATmega16U2"},
                  {"2341", "0001", "Uno's ATmega8U2"}};
    for (const auto &c : kChips)
        if (usb.vendor == c.vendor && usb.product == c.product)
            return std::string(c.name);
    return {};
}

std::string holderProgram(const Port &port)
{
    // Empty unless the state is Held and a holder was recorded; a recorded holder with no program
    // name also gives empty.
    return port.report.state == rfdll::PortState::Held && port.report.holder ? port.report.holder->program
                                                                             : std::string();
}

bool heldByAnotherUser(const Port &port)
{
    // Held counts as another user's when survey() named the holder's user, or when no holder was
    // found at all, so nothing of it was visible to this user.
    return port.report.state == rfdll::PortState::Held && (!port.holderUser.empty() || !port.report.holder);
}

std::string shellWord(const std::string &path)
{
    // A path made only of the listed characters goes out bare. Anything else, the empty path
    // included, is single-quoted, with each ' written as '\'' (close, escaped quote, reopen):
    // /dev/tty USB becomes '/dev/tty USB'.
    if (!path.empty() &&
        path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:@") ==
            std::string::npos)
        return path;
    std::string word = "'";
    for (const char c : path)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

std::string Port::portNumber(std::size_t index)
{
    char digits[24];
    // Uppercase hexadecimal from 1: index 0 gives com1, index 9 gives comA, index 15 gives com10;
    // 24 characters hold any size_t in hex plus the terminator.
    std::snprintf(digits, sizeof digits, "%zX", index + 1);
    return std::string("com") + digits;
}

Context defaultContext(const rfdll::Settings &settings)
{
    Context c;
    c.user = nameOfUser(::getuid());
    // The privileged program is looked for beside this executable; when the result does not start
    // with '/', fixesFor() offers no pkexec argv for it.
    c.portAccess = setup::directoryPart(setup::executablePath(), setup::PathStyle::Posix) + kPortAccessName;
    c.timeoutMs = settings.timeoutMs;
    c.userConfig = rfdll::userSettingsFile();
    for (const char *fuser : {"/usr/bin/fuser", "/bin/fuser"})
        if (::access(fuser, X_OK) == 0) {
            c.fuser = fuser;
            break;
        }
    // This inner settings hides the parameter: the override is read from currentSettings(), and is
    // named only when RFDLL_PORTS itself supplied the port list.
    if (const rfdll::Settings settings = rfdll::currentSettings();
        settings.ports && settings.portsFrom == "RFDLL_PORTS")
        c.portsOverride = "RFDLL_PORTS";
    // Only absolute values are kept, so a relative or unset variable counts as absent; for HOME,
    // the password entry's home directory is the fallback.
    const auto absolute = [](const char *value) { return value && value[0] == '/' ? std::string(value) : ""; };
    std::string stateHome = absolute(std::getenv("XDG_STATE_HOME"));
    std::string home = absolute(std::getenv("HOME"));
    if (home.empty())
        if (const passwd *pw = ::getpwuid(::getuid()))
            home = absolute(pw->pw_dir);
    if (stateHome.empty() && !home.empty())
        stateHome = home + "/.local/state";
    // With neither variable set and no home directory, traceFile stays empty.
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

    // The adapter rule is offered for a refused USB port and also for one that ModemManager holds,
    // because the rule also tells ModemManager to leave the adapter alone.
    if (port.usb && (noPermission || holder == "ModemManager")) {
        const RuleFields fields{port.usb->vendor, port.usb->product, port.usb->serial};
        // Fields the rule writer rejects give no adapter fix at all; details() then says why.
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
                // The argv is the program, vendor, product, and the serial only when there is one;
                // without it the rule covers every adapter with these ids.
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

    // Joining is offered only where it helps: the group may read and write, is not gid 0, and the
    // user is not in it at login. The device must have a tty name, and both names must pass
    // isAccountName, since they go unquoted into usermod's argv and the shell line.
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
    // Only a port whose kernel name kernelNameProblem accepts gets the rule; a console is refused,
    // and portwords explains that instead.
    if (rootOnly && !port.usb && !port.access->tty.empty() &&
        kernelNameProblem(port.access->tty, context.activeConsole).empty()) {
        const std::string &kernel = port.access->tty;
        const std::string file = std::string(kRulesDir) + "/" + portRuleFileName(kernel);
        const std::string rule = portRuleLine(kernel);
        Fix f{Fix::Kind::PortToGroup, std::string("Give this port to ") + kPortGroup + "…", {}, {}, {}, {}};
        f.question = "Write a udev rule that gives the port " + kernel + " to the group " + kPortGroup +
                     " (mode 0660), so that its members may use it, and reload udev? This needs an administrator's "
                     "password.\n\n" +
                     file + ":\n" + rule;
        // Who is not in the group yet joins it in the same step.
        const bool join = !port.access->inRuleGroupAtLogin && isAccountName(context.user);
        // The words are spliced in just before the first '?', the one that ends the question
        // sentence, so they read as part of the question.
        if (join)
            f.question.insert(f.question.find('?'),
                              ", and add " + context.user + " to the group " + kPortGroup + ", from the next login on");
        if (context.portAccess.starts_with('/')) {
            f.privileged = {context.portAccess, "--port", kernel};
            if (join)
                f.privileged.insert(f.privileged.end(), {"--join", context.user});
        }
        f.commands = {"echo '" + rule + "' | sudo tee " + file + " >/dev/null"};
        for (const std::vector<std::string> &args : udevadmCalls())
            f.commands.push_back("sudo udevadm " + joined(args));
        const std::string nextLogin =
            context.user + " is in the group " + kPortGroup + " from the next login on: log out and in again.";
        if (join) {
            f.commands.push_back("sudo usermod -a -G " + std::string(kPortGroup) + " " + context.user);
            f.commands.push_back("# " + nextLogin);
        }
        // Three endings: a user already in the group now is told to check again; one joining in
        // this step, or already added for the next login, is told to log in again; anyone else
        // still has to join.
        f.done = std::string("The port belongs to the group ") + kPortGroup + " now. " +
                 (port.access->inRuleGroupNow ? "You are in it: Check again."
                  : join || port.access->inRuleGroupAtLogin
                      ? nextLogin
                      : "Join " + std::string(kPortGroup) + " too (an administrator can add you), then log in again.");
        fixes.push_back(std::move(f));
    }

    if (heldByAnotherUser(port)) {
        const std::string path = port.report.path;
        Fix f{Fix::Kind::LookAsRoot, "Look as root…", {}, {}, {}, {}};
        f.question = "Ask as root which process has " + printable(path) +
                     " open (fuser -v)? This needs an administrator's password.";
        // Without a fuser found, the privileged argv stays empty and only the shell line is
        // offered; the path goes to fuser as a single argument, unquoted.
        if (!context.fuser.empty())
            f.privileged = {context.fuser, "-v", path};
        f.commands = {"sudo fuser -v " + printable(shellWord(path))};
        fixes.push_back(std::move(f));
    }

    // A USB NFC reader that libnfc cannot have: the group of its device
    // file to join, or the program or driver that has it, stopped by hand.
    if (port.nfc) {
        using Block = rfdll::UsbNfcBlock::Kind;
        const rfdll::UsbNfcBlock &b = port.nfc->block;
        std::vector<std::string> byHand;
        // Lines beginning with '#' are notes, not commands, so they are left out of the by-hand
        // list.
        for (const std::string &c : b.commands)
            if (!c.starts_with('#'))
                byHand.push_back(c);
        // The else-if chain offers at most one NFC fix: join the group, stop pcscd, or unload the
        // kernel driver.
        if (b.kind == Block::NoPermission && b.groupMayUse && !b.inGroupAtLogin && isAccountName(context.user) &&
            isAccountName(b.group)) {
            Fix f{Fix::Kind::JoinGroup, "Join the group " + b.group + "…", {}, {}, {}, {}};
            f.question = "Add " + context.user + " to the group " + b.group + ", which may use the USB NFC readers " +
                         "that belong to " + b.group + "? This needs an administrator's password, and takes effect " +
                         "at the next login.";
            f.privileged = {kUsermod, "-a", "-G", b.group, context.user};
            f.commands = {"sudo usermod -a -G " + b.group + " " + context.user};
            f.done = context.user + " is in the group " + b.group + " from the next login on: log out and in again.";
            fixes.push_back(std::move(f));
        } else if (b.kind == Block::Claimed && b.program == "pcscd") {
            Fix f{Fix::Kind::StopPcscd, "Stop pcscd…", {}, {}, byHand, {}};
            f.question = "pcscd, the smart-card daemon, has claimed this reader, so libnfc cannot open it. Stop it "
                         "(it starts again when a smart-card program asks for it).";
            f.done = "Once pcscd is stopped, Check again.";
            fixes.push_back(std::move(f));
        } else if (b.kind == Block::KernelDriver) {
            Fix f{Fix::Kind::UnloadDriver, "Unload " + b.driver + "…", {}, {}, byHand, {}};
            f.question = "The kernel's own NFC driver " + b.driver +
                         " has this reader, so libnfc cannot open it. Unload the driver" +
                         (b.blacklistFile.empty() ? ", and blacklist it as libnfc's package does" : "") + ".";
            f.done = "Once the driver is unloaded, Check again.";
            fixes.push_back(std::move(f));
        }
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
        if (p.report.state == rfdll::PortState::Held) {
            std::optional<rfdll::Holder> &h = p.report.holder;
            // A holder that is missing, or has no pid, is replaced by one seen from any user's
            // processes, taking its pid and program.
            if (!h || h->pid == 0)
                if (const std::optional<SeenHolder> seen = holderSeenByAnyone(p.report.path))
                    h = rfdll::Holder{seen->pid, seen->program, {}, {}};
            // The user is named only when the uid can be read and differs from this user's;
            // otherwise holderUser stays empty.
            if (h && h->pid != 0)
                if (const std::optional<uid_t> uid = uidOfProcess(h->pid); uid && *uid != context.uid)
                    p.holderUser = nameOfUser(*uid);
        }
        if (p.report.state == rfdll::PortState::NoPermission)
            p.access = accessOf(p.report.path, context.user, context.sysClassTty);
        // fixesFor() reads usb, access and holderUser, so it runs only after they are filled in.
        p.fixes = fixesFor(p, context);
        ports.push_back(std::move(p));
    }
    for (const UsbNfcReader &reader : nfc) {
        Port p;
        // NFC readers are numbered after all the serial ports, as the library numbers them.
        p.index = ports.size();
        p.nfc = reader;
        p.usb = reader.usb;
        // Without a libnfc name the path is "usb:" plus the device; report.state keeps its
        // default.
        p.report.path = !reader.name.empty() ? reader.name : "usb:" + reader.device;
        p.fixes = fixesFor(p, context);
        ports.push_back(std::move(p));
    }
    return ports;
}

std::string stablePath(const std::string &path, const std::string &byIdDir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // A path that cannot be resolved comes back unchanged; a missing or unreadable by-id directory
    // ends the loop at once, and path is returned too.
    const fs::path real = fs::canonical(path, ec);
    if (ec)
        return path;
    for (const fs::directory_entry &entry : fs::directory_iterator(byIdDir, ec)) {
        std::error_code ec2;
        // An entry counts only if it is a symlink and resolves to the same real file; the first
        // such entry in directory order is returned.
        if (entry.is_symlink(ec2) && fs::canonical(entry.path(), ec2) == real && !ec2)
            return entry.path().string();
    }
    return path;
}

}  // namespace portsetup
