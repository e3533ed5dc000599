/*
 * Turns the surveyed ports into the helper's words: a state line for each port, a longer
 * explanation, and one summary line with the port it is about. blame() picks the summary by a
 * fixed priority: a serial reader, then rwrf's connection, an NFC reader that is usable and then
 * one that is blocked. After those come the first held, refused or unopenable serial port, and at
 * last a count of ports that are absent or silent. Buttons are named only when fixesFor() put that
 * fix in port.fixes, so the words match what is offered. pkexecOutcome() says why a privileged
 * step was not done.
 */
#include "portwords.h"

#include "frame.h"
#include "udevrule.h"

#include <algorithm>
#include <cctype>

namespace portsetup {
namespace {

using rfdll::PortState;

// "RFRD, protocol 1", from the identity the library looks for.
std::string readerKind()
{
    const auto &id = rfproto::kIdentity;
    // Every byte of the identity but the last is its text, and the last byte is the protocol
    // number, printed in decimal; sizeof gives the array's full length here.
    return std::string(std::begin(id), std::end(id) - 1) + ", protocol " + std::to_string(id[sizeof id - 1]);
}

// "/dev/ttyUSB0 (FTDI FT232R USB UART, serial A1B2C3)"
std::string portWithAdapter(const Port &port)
{
    // The adapter's name is its manufacturer and product name, or else vendor:product, with the
    // serial added when it is known.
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

// A button is named only for a look-as-root fix that has a privileged argv, which means fuser was
// found.
bool lookOffered(const Port &port)
{
    return std::any_of(port.fixes.begin(), port.fixes.end(),
                       [](const Fix &f) { return f.kind == Fix::Kind::LookAsRoot && !f.privileged.empty(); });
}

std::string heldLine(const Port &port)
{
    const std::optional<rfdll::Holder> &h = port.report.holder;
    // Four cases: no holder; a holder without a pid, shown by its unknown text; a pid with no
    // program; and program with pid.
    const std::string who = !h                   ? "another program"
                            : h->pid == 0        ? "another program (" + printable(h->unknown) + ")"
                            : h->program.empty() ? "process " + std::to_string(h->pid)
                                                 : printable(h->program) + " (process " + std::to_string(h->pid) + ")";
    std::string next = "close it, then Check again.";
    const std::string look = "\"sudo fuser -v " + printable(shellWord(port.report.path)) + "\" shows which" +
                             (lookOffered(port) ? " (\"Look as root…\" below)" : "");
    // The first matching case sets next: another user by name, then an exclusive-mode refusal with
    // no holder, then another user in general. The checks after these then replace next for
    // ModemManager, brltty, or a holder with a lock file.
    if (!port.holderUser.empty())
        next =
            "it runs as " + printable(port.holderUser) + ": ask them to close it, or " + look + ", then Check again.";
    else if (heldByAnotherUser(port) && !h && port.report.detail.find("exclusive mode") != std::string::npos)
        // Refused as in exclusive mode, with no holder seen: possibly a
        // terminal that a program of this user left so, which only its end
        // clears, so the library's reason, which says so, is the answer.
        next = printable(port.report.detail) + "; " + look + ".";
    else if (heldByAnotherUser(port))
        next = "most likely a program of another user, which you may not see; " + look + ".";
    if (h && h->program == "ModemManager")
        next = "\"Give me this adapter…\" below tells it to leave the adapter alone.";
    else if (h && h->program == "brltty")
        next = "unless a braille display is used here, remove brltty (\"Remove brltty…\" below).";
    else if (h && !h->lockFile.empty())
        next = "close it (or remove the lock file if that process is not really using the port), then Check again.";
    return portWithAdapter(port) + " is held by " + who + ": " + next;
}

// For a port only root may use that is a console (a virtual console, or
// the system's console now): that it is never given to the group, which no
// fix changes; empty for any other port.
std::string consoleWords(const Port &port, const Context &context)
{
    const std::optional<Access> &a = port.access;
    if (!a || a->tty.empty())
        return {};
    const std::string problem = kernelNameProblem(a->tty, context.activeConsole);
    // Only a problem whose text mentions "console" counts; any other kernel name problem gives
    // empty here.
    if (problem.find("console") == std::string::npos)
        return {};
    std::string text = problem;
    // The first letter is upper-cased so the problem can start a sentence; the text is not empty,
    // since it contains "console".
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ": no reader is to be used there, so nothing here changes its access. Connect the reader to "
                  "another port.";
}

std::string noPermissionLine(const Port &port, const Context &context)
{
    const std::string path = printable(port.report.path);
    // The label of the first fix of that kind, in quotes, or empty when no such fix is offered.
    const auto offers = [&](Fix::Kind kind) {
        for (const Fix &f : port.fixes)
            if (f.kind == kind)
                return "\"" + f.label + "\"";
        return std::string();
    };
    const std::optional<Access> &a = port.access;
    if (!a)
        return "You may not open " + path + ". Check again, or ask an administrator.";
    // For a root-only port, or one whose group may not read and write, a console with no port rule
    // offered gets the console words. Otherwise the rule button comes before the adapter button,
    // and then the administrator.
    if (!a->groupMayUse || a->gid == 0) {
        const std::string rule = offers(Fix::Kind::PortToGroup), adapter = offers(Fix::Kind::DeviceAccess);
        if (const std::string console = consoleWords(port, context); !console.empty() && rule.empty())
            return "Only root may open " + path + " (" + a->owner + ":" + a->group + " " + a->mode + "). " + console;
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
    // With both offered the line reads: Use "Give me this adapter…" or "Join the group g…" below.
    if (!adapter.empty() || !join.empty())
        line += " Use " + (adapter.empty() ? join : join.empty() ? adapter : adapter + " or " + join) + " below.";
    else
        line += " Ask an administrator to add you to it.";
    return line;
}

std::string plural(std::size_t n, const char *one, const char *many)
{
    // plural(1, "port", "ports") gives "1 port"; plural(3, ...) gives "3 ports".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string usbPlace(const Port &port)
{
    // Only an NFC reader with a device name has a USB place; bus and device numbers are added only
    // when both are non-zero.
    if (!port.nfc || port.nfc->device.empty())
        return {};
    std::string text = "in USB port " + printable(port.nfc->device);
    if (port.nfc->busnum != 0 && port.nfc->devnum != 0)
        text += " (bus " + std::to_string(port.nfc->busnum) + ", device " + std::to_string(port.nfc->devnum) + ")";
    return text;
}

std::string stateLine(const Port &port, const Context &context)
{
    const rfdll::PortReport &r = port.report;
    // A blocked NFC reader is described by its block; an unblocked one reaches the plain NFC line
    // below and never the serial states.
    if (port.nfc)
        switch (port.nfc->block.kind) {
        case rfdll::UsbNfcBlock::Kind::NoPermission: {
            const rfdll::UsbNfcBlock &b = port.nfc->block;
            return "USB NFC reader, no permission (" + b.owner + ":" + b.group + " " + b.mode +
                   (b.inGroupNow ? ")" : ", you are not in " + b.group + ")");
        }
        case rfdll::UsbNfcBlock::Kind::KernelDriver:
            return "USB NFC reader, held by the kernel's driver " + printable(port.nfc->block.driver);
        case rfdll::UsbNfcBlock::Kind::Claimed:
            // pid 0 means no process was found; seenOpen false means the pid is only inferred, so
            // the text says "most likely".
            return "USB NFC reader, claimed by " +
                   (port.nfc->block.pid == 0
                        ? std::string("another program")
                        : (port.nfc->block.seenOpen ? "" : "most likely ") +
                              (port.nfc->block.program.empty() ? "process " + std::to_string(port.nfc->block.pid)
                                                               : printable(port.nfc->block.program) + " (process " +
                                                                     std::to_string(port.nfc->block.pid) + ")"));
        case rfdll::UsbNfcBlock::Kind::None:
            break;
        }
    if (port.nfc)
        return "USB NFC reader (libnfc opens it at \"Connet Reader\")";
    switch (r.state) {
    case rfdll::PortState::Reader:
        return "reader found (" + readerKind() + ")";
    case rfdll::PortState::Silent:
        return "no reader answered within " + std::to_string(context.timeoutMs) + " ms";
    case rfdll::PortState::Held:
        return (r.holder ? "held by " + printable(rfdll::describe(*r.holder))
                         : std::string("held by another program")) +
               (port.holderUser.empty() ? "" : " of the user " + printable(port.holderUser));
    case rfdll::PortState::NoPermission:
        if (port.access)
            return "no permission (" + port.access->owner + ":" + port.access->group + " " + port.access->mode +
                   (port.access->inGroupNow ? ")" : ", you are not in " + port.access->group + ")");
        return "no permission";
    default:
        break;
    }
    // Any other state uses the library's name for it, with the detail added except for Absent.
    std::string line = rfdll::stateName(r.state);
    if (!r.detail.empty() && r.state != rfdll::PortState::Absent)
        line += " (" + printable(r.detail) + ")";
    return line;
}

std::string details(const Port &port, const Context &context)
{
    const rfdll::PortReport &r = port.report;
    // An NFC entry gets its own text: its name or device, USB identity and place when known, and
    // why libnfc is blocked, with the commands, when it is.
    if (port.nfc)
        return (port.nfc->name.empty() ? "The USB device " + printable(port.nfc->device)
                                       : "libnfc's " + printable(port.nfc->name)) +
               " is an NFC reader of a kind that libnfc drives" +
               (port.nfc->usb.vendor.empty() ? std::string() : " (" + usbText(port.nfc->usb) + ")") +
               (usbPlace(port).empty() ? std::string() : ", " + usbPlace(port)) + ". \"Connet Reader\" tries it as " +
               port.number() + ", after the serial ports, unless one of them has a reader. The helper lists it and " +
               "does not open it." +
               (port.nfc->block.kind == rfdll::UsbNfcBlock::Kind::None
                    ? std::string()
                    : "\n\nlibnfc cannot open it now: " + printable(port.nfc->block.why) + ". " +
                          printable(rfdll::inWords(port.nfc->block.commands)) + ".");
    // A serial port's text starts with its path, com number and adapter, then one paragraph chosen
    // by its state.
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
        // A non-empty chip name means the adapter's ids match one in boardChip's table.
        if (port.usb && !boardChip(*port.usb).empty())
            text += " Its adapter's chip, a " + boardChip(*port.usb) +
                    ", is the one on an Arduino Nano or Uno, so this may be a reader built with our firmware: is it "
                    "flashed, and does the board not restart each time the port opens (see the README, \"Build "
                    "your own reader\")?";
        break;
    case rfdll::PortState::NoPermission:
        if (const auto &a = port.access) {
            text += "It belongs to the user " + a->owner + " and the group " + a->group + ", mode " + a->mode + ". ";
            // The console words are looked up only when no port rule is offered.
            const bool ruleOffered = std::any_of(port.fixes.begin(), port.fixes.end(),
                                                 [](const Fix &f) { return f.kind == Fix::Kind::PortToGroup; });
            const std::string console = ruleOffered ? std::string() : consoleWords(port, context);
            // A root-only port, or one whose group may not read and write, that is a console gets
            // the console words. Otherwise the text says joining would not help and names the rule
            // fix or an administrator.
            if ((!a->groupMayUse || a->gid == 0) && !console.empty())
                text +=
                    (a->gid == 0 ? "Only root may use it. " : "Its group may not both read and write it. ") + console;
            else if (!a->groupMayUse || a->gid == 0)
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
        // Known holder programs each get their own explanation; rwrf is the reader program itself,
        // so nothing needs changing.
        if (who == "ModemManager")
            text += "ModemManager probes new serial devices for modems; the access fix below also tells it to "
                    "leave this adapter alone.";
        else if (who == "brltty")
            text += "brltty, the braille display daemon, claims some USB serial adapters for good.";
        else if (who == "rwrf")
            text += "That is the reader program itself, connected to this port: nothing needs fixing. Close its "
                    "connection to check the port here.";
        else if (!port.holderUser.empty())
            text += "It runs as the user " + printable(port.holderUser) +
                    ", so only they or an administrator can close it. \"sudo fuser -v " + printable(shellWord(r.path)) +
                    "\" shows it, and every other process that has the port open.";
        else if (heldByAnotherUser(port))
            text += "No process of yours has it: most likely it is a program of another user, whose open files you may "
                    "not see. \"sudo fuser -v " +
                    printable(shellWord(r.path)) + "\" shows which.";
        else
            text += "Close that program, then check again.";
        break;
    }
    default:
        text += std::string("The library says: ") + rfdll::stateName(r.state) +
                (r.detail.empty() ? "" : ", " + printable(r.detail)) + ".";
    }

    // Uses the same condition as fixesFor()'s adapter rule, so this note appears where that fix
    // was held back because of its fields.
    if (port.usb && (r.state == rfdll::PortState::NoPermission || holderProgram(port) == "ModemManager")) {
        const std::string problem = fieldProblem({port.usb->vendor, port.usb->product, port.usb->serial});
        if (!problem.empty())
            text += "\n\nNo udev rule can be written for this adapter: " + problem + ".";
    }
    // No sign named a holder, but the look could not go into every process.
    if (!r.unchecked.empty())
        text += "\n\nNo program was seen using this port, but " + printable(r.unchecked) +
                ": one of them may have it open. Run the helper as root (sudo rfreader-setup) to check them too.";
    return text;
}

namespace {

// The summary's line, and the port it is about (none for all of them).
std::pair<const Port *, std::string> blame(const std::vector<Port> &ports, const Context &context)
{
    // An empty list has no port to blame.
    if (ports.empty())
        return {nullptr, "There is no serial port to try: plug the reader in, then Check again."};
    const auto first = [&](auto &&test) -> const Port * {
        for (const Port &p : ports)
            if (test(p))
                return &p;
        return nullptr;
    };
    // serial leaves out the NFC entries, so is() finds only serial ports in a given state.
    const auto serial = [](const Port &p) { return !p.nfc; };
    const auto is = [&](PortState state) {
        return first([&](const Port &p) { return serial(p) && p.report.state == state; });
    };
    if (const Port *p = first([](const Port &q) {
            return !q.nfc && (q.report.state == PortState::Reader || q.report.state == PortState::Pn532);
        }))
        return {p, "A reader answered on " + portWithAdapter(*p) + ", " + p->number() +
                       ": \"Connet Reader\" will find it."};
    if (const Port *p = first([](const Port &q) {
            return q.report.state == PortState::Held && q.report.holder && q.report.holder->program == "rwrf";
        }))
        return {p, "Connected: rwrf has the reader on " + printable(p->report.path) + "."};
    // blocked dereferences nfc, so it is only called after has_value() has been checked.
    const auto blocked = [](const Port &q) { return q.nfc->block.kind != rfdll::UsbNfcBlock::Kind::None; };
    if (const Port *p = first([&](const Port &q) { return q.nfc.has_value() && !blocked(q); }))
        return {p, "An NFC reader is on USB (" + usbText(p->nfc->usb) + "): \"Connet Reader\" tries it as " +
                       p->number() + ", after the serial ports."};
    if (const Port *p = first([&](const Port &q) { return q.nfc.has_value() && blocked(q); }))
        return {p, "The NFC reader on USB (" + usbText(p->nfc->usb) + ") cannot be opened: " +
                       printable(p->nfc->block.why) + ". " + printable(rfdll::inWords(p->nfc->block.commands)) + "."};
    if (const Port *p = is(PortState::Held))
        return {p, heldLine(*p)};
    if (const Port *p = is(PortState::NoPermission))
        return {p, noPermissionLine(*p, context)};
    if (const Port *p = is(PortState::CannotOpen))
        return {p, printable(p->report.path) + " cannot be opened" +
                       (p->report.detail.empty() ? "" : " (" + printable(p->report.detail) + ")") +
                       ": unplug the adapter, plug it in again, then Check again."};
    // Absent and NotADevice both count as not there; when every port is, the line suggests
    // plugging in or trying every port.
    const std::size_t absent = std::count_if(ports.begin(), ports.end(), [](const Port &p) {
        return p.report.state == PortState::Absent || p.report.state == PortState::NotADevice;
    });
    if (absent == ports.size())
        return {nullptr, ports.size() == 1
                             ? "There is no port " + printable(ports[0].report.path) +
                                   ": plug the reader in, or \"Try every port\", then Check again."
                             : "None of the " + std::to_string(ports.size()) +
                                   " ports listed is there: plug the reader in, or \"Try every port\", then "
                                   "Check again."};
    // The other ports were asked and none gave a reader; NotAReader on any serial port means
    // something answered. With 3 ports, 1 absent and a 200 ms timeout: "2 ports tried: none
    // answered within 200 ms…".
    const std::size_t asked = ports.size() - absent;
    const bool answered = is(PortState::NotAReader) != nullptr;
    return {nullptr, plural(asked, "port", "ports") + " tried: " + (asked == 1 ? "nothing" : "none") +
                         (answered ? " answered as a reader" : " answered") + " within " +
                         std::to_string(context.timeoutMs) +
                         " ms. Check that the reader is plugged in and switched on, then Check again."};
}

}  // namespace

std::string summary(const std::vector<Port> &ports, const Context &context) { return blame(ports, context).second; }

std::optional<std::size_t> summaryPort(const std::vector<Port> &ports, const Context &context)
{
    const Port *p = blame(ports, context).first;
    // blame() returns a pointer into ports, so the difference from data() is the port's index.
    return p ? std::optional<std::size_t>(static_cast<std::size_t>(p - ports.data())) : std::nullopt;
}

std::string pkexecOutcome(const PkexecRun &run)
{
    std::string said;
    // Only the first 400 bytes of output are kept; line breaks become spaces and trailing spaces
    // are cut, so the text fits on one line.
    for (const char c : run.output.substr(0, 400))
        said += c == '\n' || c == '\r' ? ' ' : c;
    while (!said.empty() && said.back() == ' ')
        said.pop_back();
    said = printable(said);
    const auto contains = [&](const char *text) { return run.output.find(text) != std::string::npos; };
    const std::string byHand = " Run these commands in a terminal instead:";
    // How pkexec ran is decided first: missing, not started, or crashed, where a crash leaves
    // unknown whether the step was done.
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
    // Status 0 means done, so there is nothing to say.
    if (run.status == 0)
        return {};
    // The output's polkit messages are checked before exit statuses 126 and 127, since a message
    // is more specific than a status; anything else shows the output or the status itself.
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

}  // namespace portsetup
