// Readers of the PN53x family, driven by libnfc in the NFC bridge, a
// process of its own for each connection (bridge.h): a PN532 on a serial
// port, and USB readers. Every call on them is over by its deadline: a
// bridge that has not answered by then is killed, and the connection is gone.
#include "bridge.h"
#include "codes.h"
#include "identity.h"
#include "link_nfc.h"
#include "takeback.h"
#include "trace.h"
#include "usbnfcblock.h"

#include <algorithm>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

namespace rfdll {
namespace {

// What libnfc's command in each request is, for the trace.
constexpr const char *kFieldStep = "RFConfiguration (the RF field switch)";
constexpr const char *kCloseStep = "PowerDown";

Opened openThroughLibnfc(const std::string &connstring, OwnedLine line, const std::string &path, const Budget &budget,
                         std::optional<ReaderIdentity> identity, std::unique_ptr<Bridge> bridge = nullptr);

// What stopping a bridge that holds a USB reader takes beyond the budget's
// own allowance for stopping one: the kernel cancels its transfers before
// the bridge ends, and the call's return after that (together 15-26 ms on
// an emulated machine under load). libnfc's own timeout of such a reader
// ends 8-17 ms after T there, so one past this is stopped instead.
constexpr std::chrono::milliseconds kUsbStopping{25};

// A request to the bridge within budget: libnfc has the budget's timeout for
// each command it sends, and the bridge is stopped at the budget's end (for
// a USB reader, that much sooner).
Bridge::Call ask(Bridge &bridge, bridge::Op op, std::uint8_t flag, std::string text, const Budget &budget,
                 const std::string &during, bool usb = false)
{
    return bridge.call({op, flag, budget.timeoutMs, std::move(text)}, usb ? budget.end - kUsbStopping : budget.end,
                       during);
}

// A USB reader's device file, from libnfc's connection string for it
// ("pn53x_usb:001:003": bus 1, device 3); empty for another.
std::string usbDeviceFile(const std::string &connstring)
{
    const std::size_t colon = connstring.find(':');
    const std::string driver = connstring.substr(0, colon);
    if (colon == std::string::npos || (driver != "pn53x_usb" && driver != "acr122_usb"))
        return {};
    const std::string rest = connstring.substr(colon + 1);
    const std::size_t second = rest.find(':');
    if (second == std::string::npos || second == 0 || second + 1 >= rest.size() ||
        rest.find_first_not_of("0123456789:") != std::string::npos)
        return {};
    return "/dev/bus/usb/" + rest.substr(0, second) + "/" + rest.substr(second + 1);
}

// Whether a USB reader has gone from the bus: its device file is no more
// (the kernel removes it at the unplug; a device plugged in later gets
// another number).
bool usbGone(const std::string &deviceFile)
{
    std::error_code ec;
    return !deviceFile.empty() && !std::filesystem::exists(deviceFile, ec) && !ec;
}

// How long a USB reader's failed command waits for its device file to go:
// libusb tells the unplug to libnfc while the kernel is still unbinding the
// device, before it removes the file.
constexpr std::chrono::milliseconds kUnplugGrace{100};

// Whether the device file goes by until (looked at every 2 ms).
bool usbGoneBy(const std::string &deviceFile, Clock::time_point until)
{
    for (;;) {
        if (usbGone(deviceFile))
            return true;
        if (Clock::now() >= until)
            return false;
        ::poll(nullptr, 0, 2);
    }
}

class NfcLink final : public Link {
public:
    // line: our own descriptor on a PN532's serial port, beside libnfc's in
    // the bridge: it holds the port's lock and its saved settings, and tells
    // a hang-up; libnfc does the talking. None for a USB reader.
    //
    // identity: who the reader is, to take it back by: a PN532 on a serial
    // port by its port's identity, a USB reader by its USB device's (sysfs's
    // for its connection string); each with its firmware. None for a USB
    // reader that sysfs does not know.
    NfcLink(std::unique_ptr<Bridge> bridge, OwnedLine line, std::string path, std::optional<ReaderIdentity> identity)
        : m_bridge(std::move(bridge)), m_line(std::move(line)), m_path(std::move(path)),
          m_usbFile(usbDeviceFile(m_path)), m_identity(std::move(identity))
    {}
    ~NfcLink() override { letGo(); }

    // Power on and off switch its RF field; it has no beeper that libnfc can sound.
    Result command(std::uint8_t cmd, std::span<const std::uint8_t>, const std::string &what,
                   const Budget &budget) override
    {
        if (cmd == rfproto::kBeep) {
            traceNote(m_path, what + ": " + failure(RFDLL_E_NOT_SUPPORTED, 0) +
                                  " (readers of the PN53x family have no beeper that libnfc can sound)");
            return {RFDLL_E_NOT_SUPPORTED, false};
        }
        if (m_bridge->inherited()) {
            traceNote(m_path,
                      what + ": " + failure(RFDLL_E_BAD_HANDLE, 0) + " in this process (a forked copy of another's)");
            return {RFDLL_E_BAD_HANDLE, false};
        }
        // A port found hung up (the chip unplugged since the last call) is
        // told before libnfc is asked: nothing is sent, and the chip may be
        // taken back for this very command.
        if (m_line.get() != kNoLine && hungUp(m_line.get())) {
            traceNote(m_path, what + ": " + failure(RFDLL_E_IO, 0) + " (the port has hung up)");
            return {RFDLL_E_IO, true, true};
        }
        // So is a USB reader whose device file has gone.
        if (usbGone(m_usbFile)) {
            traceNote(m_path,
                      what + ": " + failure(RFDLL_E_IO, 0) + " (the USB reader has gone: no " + m_usbFile + ")");
            return {RFDLL_E_IO, true, true};
        }
        const bool on = cmd == rfproto::kPowerOn;
        const int timeout = budget.timeoutMs;
        const Bridge::Call c = ask(*m_bridge, bridge::Op::Field, on, {}, budget, kFieldStep, !m_usbFile.empty());
        const std::string asked = what + ", RF field " + (on ? "on" : "off") + " through libnfc: ";
        if (c.end != Bridge::Call::End::Replied) {
            const std::int32_t code = c.end == Bridge::Call::End::TimedOut ? RFDLL_E_TIMEOUT : RFDLL_E_IO;
            traceNote(m_path, asked + failure(code, timeout) + "; " + c.why);
            return {code, true};
        }
        std::int32_t code = c.reply.code;
        // libnfc's I/O error is a reply it could not use as much as a line
        // that has gone; our own descriptor on the port tells which, and for
        // a USB reader its device file.
        if (code == RFDLL_E_IO && m_line.get() != kNoLine && !hungUp(m_line.get()))
            code = RFDLL_E_BAD_REPLY;
        // A USB reader unplugged during the command: libnfc may call that
        // anything, and may say it before the kernel has removed the device
        // file; a failure gives the file a short while to go, within the call.
        if (code != RFDLL_OK && !m_usbFile.empty() &&
            usbGoneBy(m_usbFile, std::min(Clock::now() + kUnplugGrace, budget.end - kUsbStopping))) {
            traceNote(m_path, asked + failure(RFDLL_E_IO, 0) + " (the USB reader has gone: no " + m_usbFile +
                                  "); libnfc said: " + c.reply.text);
            return {RFDLL_E_IO, true};
        }
        if (code == RFDLL_E_IO && !m_usbFile.empty())
            code = RFDLL_E_BAD_REPLY;
        if (code == RFDLL_OK)
            traceNote(m_path, asked + "done");
        else
            traceNote(m_path, asked + failure(code, timeout) + "; libnfc said: " + c.reply.text);
        return {code, code == RFDLL_E_IO};
    }

    std::optional<KnownLine> probeLine() override
    {
        if (m_line.get() == kNoLine)
            return std::nullopt;
        return KnownLine{m_line.get(), 0, false};
    }

    // Our own line beside libnfc's: its hang-up is the chip's unplug.
    Line heldLine() const override { return m_line.get(); }

    // The port found again, free, a PN532 with the same firmware on it, then
    // libnfc's open, as at connect; the new bridge and line become this link's.
    // A USB reader: its USB device found again in sysfs, by its serial number
    // or without one in the same USB port, then libnfc's open of it and the
    // firmware that open read compared with the one it had. The take-back
    // counts as the command's open: the call has auto_open's bound from here,
    // and the take-back leaves the command a call's whole wait before its end.
    Back takeBack(Budget &budget, const std::function<bool(const std::string &)> &ours) override
    {
        if (!m_identity)
            return {false, {}, {}, "sysfs did not know this USB reader at connect, and it is not looked for again"};
        if (!m_unplugged)  // given up at its bound, or libnfc ended: gone for good
            return {false, {}, {}, "the connection was given up, and the chip is not looked for again"};
        budget = budget.reopened();
        Budget opening = budget;
        opening.end = budget.reopenBy();
        if (!m_usbFile.empty())
            return takeBackUsb(opening, ours);
        TakeBack back = takeBackPn532(*m_identity, opening.end, ours);
        if (back.line.get() == kNoLine)
            return {false, {}, {}, back.why};
        shareLine(back.line.get());
        traceNote(back.path, "opening pn532_uart:" + back.path + " through libnfc");
        Opened o = openThroughLibnfc("pn532_uart:" + back.path, std::move(back.line), back.path, opening, std::nullopt);
        if (!o.link)
            return {false, {}, {}, o.why};
        auto &taken = static_cast<NfcLink &>(*o.link);
        m_bridge = std::move(taken.m_bridge);
        m_line = std::move(taken.m_line);
        m_path = back.path;
        m_unplugged = false;
        return {true, back.device, back.path, {}};
    }

    // libnfc closes the device (the chip put to sleep, the port given the
    // settings libnfc found, ours), then our line gives the port the
    // settings it had before we came.
    std::int32_t close(const Budget &budget) noexcept override
    {
        std::int32_t code = RFDLL_OK;
        if (m_bridge && !m_bridge->inherited()) {
            try {
                const Bridge::Call c = ask(*m_bridge, bridge::Op::Close, 0, {}, budget, kCloseStep, !m_usbFile.empty());
                if (c.end == Bridge::Call::End::Replied) {
                    m_bridge->finish(budget.end);
                } else {
                    code = c.end == Bridge::Call::End::TimedOut ? RFDLL_E_TIMEOUT : RFDLL_E_IO;
                    traceNote(m_path, "close: " + failure(code, budget.timeoutMs) + "; " + c.why);
                }
            } catch (...) {
                code = RFDLL_E_INTERNAL;
            }
        }
        letGo();
        return code;
    }

    // The bridge killed and reaped where it still runs; in a child forked
    // while connected, the bridge is the parent's: the child closes only its
    // own descriptors, and the parent's chip is left awake, its line as it was.
    void letGo() noexcept override
    {
        if ((m_line.get() != kNoLine && hungUp(m_line.get())) || usbGone(m_usbFile))
            m_unplugged = true;
        m_bridge.reset();
        m_line.reset();
        Bridge::reapStopped();
    }

private:
    // Nothing is sent to a USB device that is not this reader by sysfs, and
    // to one that is, only libnfc's open, which reads its firmware.
    Back takeBackUsb(const Budget &opening, const std::function<bool(const std::string &)> &ours)
    {
        const std::optional<std::string> found = findUsbReader(*m_identity);
        if (!found)
            return {false, {}, {}, "no " + describe(*m_identity)};
        if (ours && ours(*found))
            return {false, {}, {}, *found + " is open in another connection of this program"};
        traceNote(*found, "opening it through libnfc");
        Opened o = openThroughLibnfc(*found, OwnedLine(), *found, opening, std::nullopt);
        if (!o.link)
            return {false, {}, {}, o.why};
        auto &taken = static_cast<NfcLink &>(*o.link);
        if (!taken.m_identity)
            return {false, {}, {}, "sysfs no longer knows " + *found};
        if (taken.m_identity->firmware != m_identity->firmware)
            return {false,
                    {},
                    {},
                    *found + " has another firmware (" + taken.m_identity->firmware + ", not " + m_identity->firmware +
                        ")"};
        if (!sameReader(*m_identity, *taken.m_identity))
            return {false, {}, {}, *found + " is now " + describe(*taken.m_identity)};
        m_bridge = std::move(taken.m_bridge);
        m_path = *found;
        m_usbFile = usbDeviceFile(*found);
        m_unplugged = false;
        return {true, *found, *found, {}};
    }

    std::unique_ptr<Bridge> m_bridge;
    OwnedLine m_line;
    std::string m_path;
    std::string m_usbFile;  // a USB reader's device file; empty for a PN532 on a serial port
    const std::optional<ReaderIdentity> m_identity;
    // The connection went because the port hung up (the chip unplugged), as
    // letGo found it: only such a chip is looked for again. One given up at
    // a call's bound, or whose libnfc ended, stays gone.
    bool m_unplugged = false;
};

// bridge: one that is running already (the USB listing's), or none to start one.
Opened openThroughLibnfc(const std::string &connstring, OwnedLine line, const std::string &path, const Budget &budget,
                         std::optional<ReaderIdentity> identity, std::unique_ptr<Bridge> bridge)
{
    Opened o;
    o.code = RFDLL_E_NO_READER;
    std::string why;
    if (!bridge)
        bridge = Bridge::start(path, why);
    if (!bridge) {
        o.why = "libnfc not asked: " + why;
        return o;
    }
    const bool usb = !usbDeviceFile(connstring).empty();
    if (usb)
        bridge->mayHoldUsb();
    const Bridge::Call c = ask(*bridge, bridge::Op::Open, 0, connstring, budget, "the open (nfc_open)", usb);
    if (c.end != Bridge::Call::End::Replied) {
        o.code = c.end == Bridge::Call::End::TimedOut ? RFDLL_E_TIMEOUT : RFDLL_E_IO;
        o.why = "libnfc did not open it: " + c.why;
        return o;
    }
    if (c.reply.code != RFDLL_OK) {
        bridge->finish(budget.end);
        o.why = "libnfc did not open it: " + c.reply.text;
        return o;
    }
    // The device's name, then the firmware its open read.
    const std::size_t eol = c.reply.text.find('\n');
    o.name = c.reply.text.substr(0, eol);
    // A USB reader is known by its USB device and that firmware.
    if (!identity && !usbDeviceFile(connstring).empty())
        if ((identity = usbReaderIdentity(connstring))) {
            identity->firmware = eol == std::string::npos ? std::string() : c.reply.text.substr(eol + 1);
            traceNote(path, "known by " + describe(*identity));
        }
    o.link = std::make_unique<NfcLink>(std::move(bridge), std::move(line), path, std::move(identity));
    return o;
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

}  // namespace

// Our line stays open beside libnfc's, flock'd, out of exclusive mode (which
// would keep libnfc out).
Opened openPn532(OwnedLine line, const std::string &path, const std::string &firmware, const Budget &budget)
{
    shareLine(line.get());
    traceNote(path, "opening pn532_uart:" + path + " through libnfc");
    ReaderIdentity identity = serialIdentity(path);
    identity.firmware = firmware;
    return openThroughLibnfc("pn532_uart:" + path, std::move(line), path, budget, std::move(identity));
}

bool usbReadersSupported() { return true; }

namespace {

// The listing's bridge lists, and stays for the open of the first reader it
// lists: a USB reader's open then spends none of auto_open's bound on
// starting a bridge and libnfc again.
class NfcUsbListing final : public UsbListing {
public:
    explicit NfcUsbListing(UsbReaders done) : m_done(std::move(done)) {}
    explicit NfcUsbListing(std::unique_ptr<Bridge> bridge) : m_bridge(std::move(bridge)) {}

    UsbReaders result(const Budget &budget) override
    {
        using Outcome = UsbReaders::Outcome;
        if (!m_bridge)
            return m_done;
        const Bridge::Call c = m_bridge->await(budget.end, "the USB listing");
        if (c.end != Bridge::Call::End::Replied) {
            m_bridge.reset();
            return m_done = {Outcome::Failed, {}, "libnfc did not list them: " + c.why};
        }
        std::vector<std::string> lines = splitLines(c.reply.text);
        UsbReaders found{Outcome::Listed, {}, lines.front()};
        lines.erase(lines.begin());
        std::erase(lines, std::string());
        found.names = std::move(lines);
        // What keeps libnfc from a reader that is there (pcscd, a kernel
        // driver, the device file's permissions), for the trace.
        if (const std::string blocked = usbNfcBlockNote(found.names); !blocked.empty())
            found.note += ". " + blocked;
        if (found.names.empty())
            m_bridge.reset();
        return m_done = std::move(found);
    }

    Opened open(const std::string &name, const Budget &budget) override
    {
        traceNote(name, "opening it through libnfc");
        return openThroughLibnfc(name, OwnedLine(), name, budget, std::nullopt, std::move(m_bridge));
    }

private:
    std::unique_ptr<Bridge> m_bridge;  // listing, then waiting for an open
    UsbReaders m_done;
};

}  // namespace

// A system without USB device files (/dev/bus/usb) has no USB reader to
// list, and no bridge is started for it.
std::unique_ptr<UsbListing> beginUsbListing(const Budget &budget)
{
    using Outcome = UsbReaders::Outcome;
    std::error_code ec;
    if (!std::filesystem::exists("/dev/bus/usb", ec))
        return std::make_unique<NfcUsbListing>(
            UsbReaders{Outcome::NoneHere, {}, "no USB device files (/dev/bus/usb): no USB readers to list"});
    std::string why;
    std::unique_ptr<Bridge> bridge = Bridge::start("auto_open", why);
    if (!bridge)
        return std::make_unique<NfcUsbListing>(UsbReaders{Outcome::NotAsked, {}, "libnfc not asked: " + why});
    bridge->mayHoldUsb();
    bridge->post({bridge::Op::List, 0, budget.timeoutMs, {}});
    return std::make_unique<NfcUsbListing>(std::move(bridge));
}

UsbReaders usbReaders(const Budget &budget) { return beginUsbListing(budget)->result(budget); }

Opened openUsbReader(const std::string &name, const Budget &budget)
{
    traceNote(name, "opening it through libnfc");
    return openThroughLibnfc(name, OwnedLine(), name, budget, std::nullopt);
}

}  // namespace rfdll
