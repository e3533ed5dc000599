// The reader library: the five functions of rfdll.h, over the table of open
// connections (connections.h). What a connection is (our protocol's line, or a reader that
// libnfc drives) is its link's business (link.h).
#include "rfdll.h"

#include "budget.h"
#include "codes.h"
#include "connections.h"
#include "hangwatch.h"
#include "link.h"
#include "link_nfc.h"
#include "ports.h"
#include "probe.h"
#include "settings.h"
#include "trace.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

namespace rfdll {
namespace {

// auto_open calls are carried out one at a time, so that two of them never
// probe the same port at once.
std::mutex gOpenLock;

// The reader has gone (unplugged, hung up, or a link given up): let the port
// go at once, so that a reader that comes back on it can be connected again.
// The handle stays until closecomm; a command on it takes the reader back if
// it has come back, and fails with RFDLL_E_IO otherwise. Needs c.io.
void lose(Connection &c)
{
    c.link->letGo();
    c.state = Connection::State::Lost;
    traceNote(c.path, "reader lost, handle " + std::to_string(c.handle));
}

// A line that hangs up while no call is under way (an adapter unplugged
// between two calls) is let go of at once, as a call would let it go: the
// system can then give the adapter its old name when it comes back (a node
// still open keeps the name taken), and the next call takes it back from
// there, or fails as after any unplug. A call under way holds the
// connection, and sees the hang-up itself. In a forked child the parent's
// lines are the parent's, and not watched.
void watchLine(const Connection &c) noexcept
{
    try {
        const Line line = c.link->heldLine();
        if (line == kNoLine || !openedHere(line))
            return;
        watchHangUp(line, [handle = c.handle] {
            const ConnectionPtr hungUp = find(handle);
            if (!hungUp)
                return HangUp::Handled;  // closed meanwhile
            const std::unique_lock io(hungUp->io, std::try_to_lock);
            if (!io.owns_lock())
                return HangUp::Busy;
            if (hungUp->state == Connection::State::Open) {
                traceNote(hungUp->path, "the line has hung up, with no call under way");
                lose(*hungUp);
            }
            return HangUp::Handled;
        });
    } catch (...) {
        // Not watched: the next call finds the hang-up, as it always could.
    }
}

// One look for c's lost reader, and where it is back, free and the same, c's
// link has it again within budget (which a PN532's take-back widens). Needs c.io.
bool takeBack(Connection &c, const std::string &what, Budget &budget)
{
    const auto ours = [&c](const std::string &device) {
        for (const ConnectionPtr &other : findDevice(device))
            if (other.get() != &c && other->state == Connection::State::Open && !other->closing)
                return true;
        return false;
    };
    const Link::Back back = c.link->takeBack(budget, ours);
    if (!back.taken) {
        traceNote(c.path, what + ": reader lost, not back (" + back.why + "); " + failure(RFDLL_E_IO, 0));
        return false;
    }
    moveConnection(c, back.device);
    c.path = back.path;
    c.state = Connection::State::Open;
    watchLine(c);
    traceNote(c.path, what + ": reader lost, taken back on " + back.path);
    return true;
}

// Whether the connection takes a call now; the code to fail it with if not. Needs c.io.
std::optional<std::int32_t> refusal(const Connection &c, const std::string &what)
{
    if (c.state == Connection::State::Closed || c.closing) {  // closed while this call waited for the line
        traceNote(c.path, what + ": " + failure(RFDLL_E_BAD_HANDLE, 0));
        return RFDLL_E_BAD_HANDLE;
    }
    return std::nullopt;
}

std::int32_t command(std::int32_t handle, std::uint8_t cmd, std::span<const std::uint8_t> payload = {})
{
    const Settings settings = recentSettings();
    const std::string what = commandName(cmd) + ", handle " + std::to_string(handle);
    const ConnectionPtr c = find(handle);
    if (!c) {
        traceNote("rfdll", what + ": " + failure(RFDLL_E_BAD_HANDLE, 0));
        return RFDLL_E_BAD_HANDLE;
    }
    const std::lock_guard io(c->io);
    if (const std::optional<std::int32_t> refused = refusal(*c, what))
        return *refused;
    // One budget for the whole call, from here (waiting for another call on
    // this connection is no reader's doing): the look for a lost reader,
    // identify and the command.
    Budget budget = Budget::call(settings.timeoutMs, Clock::now());
    if (c->state == Connection::State::Lost && !takeBack(*c, what, budget))
        return RFDLL_E_IO;
    Link::Result r = c->link->command(cmd, payload, what, budget);
    if (r.gone) {
        lose(*c);
        // A line found hung up before the request went out: the reader may
        // be back already, unplugged and plugged in again since the last call.
        if (r.unsent && takeBack(*c, what, budget)) {
            r = c->link->command(cmd, payload, what, budget);
            if (r.gone)
                lose(*c);
        }
    }
    return r.code;
}

std::int32_t closeConnection(std::int32_t handle)
{
    const Settings settings = recentSettings();
    const ConnectionPtr c = find(handle);
    if (!c || c->closing.exchange(true))
        return RFDLL_E_BAD_HANDLE;  // not open, or being closed by another call
    std::int32_t code = RFDLL_OK;
    {
        // Waits for a call still running on this connection, and only for that.
        const std::lock_guard io(c->io);
        traceNote(c->path, "close, handle " + std::to_string(handle));
        const Budget budget = Budget::call(settings.timeoutMs, Clock::now());
        code = c->state == Connection::State::Open ? c->link->close(budget) : RFDLL_OK;
        c->link->letGo();
        c->state = Connection::State::Closed;
    }
    c->closedSignal.notify_all();
    removeConnection(handle);
    return code;
}

// The connections whose lines a connect asks over: each held (its io
// locked) until the probe's verdicts are in, and let go before a reader is
// opened through libnfc.
class HeldLines {
public:
    // A line to ask device over, from a live connection to it; the
    // connection is held from then on.
    std::optional<KnownLine> take(const std::string &device)
    {
        for (ConnectionPtr &c : findDevice(device)) {
            std::unique_lock io(c->io);
            // A close under way: let it finish, and the port is free.
            c->closedSignal.wait(io, [&] { return !c->closing || c->state == Connection::State::Closed; });
            if (c->state != Connection::State::Open)
                continue;  // closed meanwhile, or its reader gone
            // In a forked child the parent's connections are the parent's:
            // their ports count as held, as any other program's.
            const std::optional<KnownLine> line = c->link->probeLine();
            if (!line || !openedHere(line->line))
                continue;
            m_held.emplace_back(std::move(c), std::move(io));
            return line;
        }
        return std::nullopt;
    }
    Connection *find(const std::string &device)
    {
        for (auto &[c, io] : m_held)
            if (c->device == device)
                return c.get();
        return nullptr;
    }
    void clear() { m_held.clear(); }

private:
    std::vector<std::pair<ConnectionPtr, std::unique_lock<std::mutex>>> m_held;
};

std::int32_t noPorts(bool portsListed, bool usb)
{
    traceNote("auto_open", std::string("no ports to try: ") +
                               (portsListed ? "RFDLL_PORTS lists none" : "the system has no serial port") +
                               (usb ? ", and no USB reader" : "") + "; " + codeName(RFDLL_E_NO_PORTS));
    return RFDLL_E_NO_PORTS;
}

// The verdict on every port, in the trace; a held connection whose port has
// gone is lost.
void reportPorts(const ProbeResult &probe, HeldLines &held)
{
    for (const PortReport &r : probe.ports) {
        traceNote(r.path, std::string(stateName(r.state)) + (r.detail.empty() ? "" : ": " + r.detail));
        if (r.state == PortState::Gone)
            if (Connection *c = held.find(r.device))
                lose(*c);
    }
}

// Once a connection is in the table, nothing may fail the connect.
std::int32_t handOut(const ConnectionPtr &c, std::int32_t index, std::int32_t *port, const std::string &how) noexcept
{
    *port = index;
    try {
        traceNote(c->path, how + " handle " + std::to_string(c->handle));
    } catch (...) {
    }
    return c->handle;
}

// The port the probe chose: the connection there already is, or a new one.
std::int32_t takeChosen(ProbeResult &probe, HeldLines &held, std::int32_t *port, const Budget &budget)
{
    const PortReport &chosen = probe.ports[static_cast<std::size_t>(probe.chosen)];
    const std::int32_t index = portNumber(chosen.path, static_cast<std::size_t>(probe.chosen));
    const bool pn532 = chosen.state == PortState::Pn532;
    const std::string on = std::string(pn532 ? "PN532" : "reader") + " on port " + std::to_string(index);
    if (probe.known) {
        Connection *c = held.find(chosen.device);
        if (!c || c->closing) {  // closecomm came for it during the probe
            traceNote(chosen.path, "its connection was closed meanwhile; " + std::string(codeName(RFDLL_E_NO_READER)));
            return RFDLL_E_NO_READER;
        }
        *port = index;
        traceNote(chosen.path, on + ", already open as handle " + std::to_string(c->handle));
        return c->handle;
    }
    // A new connection: the lines the probe asked over are no longer needed,
    // and their connections take calls again before libnfc is asked to open
    // the chip (which may take up to the bound).
    held.clear();
    if (!pn532) {
        std::unique_ptr<Link> link = protocolLink(std::move(probe.line), chosen.path, probe.seq);
        const std::string how = on + ", open as";
        const ConnectionPtr c = addConnection(chosen.device, chosen.path, std::move(link));
        watchLine(*c);
        return handOut(c, index, port, how);
    }
    Opened o = openPn532(std::move(probe.line), chosen.path, probe.firmware, budget);
    if (!o.link) {
        traceNote(chosen.path, o.why + "; " + codeName(o.code));
        return o.code;
    }
    const std::string how = on + ", open through libnfc as " + o.name + ",";
    const ConnectionPtr c = addConnection(chosen.device, chosen.path, std::move(o.link));
    watchLine(*c);
    return handOut(c, index, port, how);
}

// The first USB reader there is and that opens; its port number counts on
// from first, the number of serial ports. 0 when there is none.
std::int32_t openUsb(UsbListing &listing, std::size_t first, std::int32_t *port, const Budget &budget)
{
    const UsbReaders found = listing.result(budget);
    traceNote("auto_open", "USB readers through libnfc: " + found.note);
    const std::vector<std::string> &readers = found.names;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const std::string &name = readers[i];
        const auto index = static_cast<std::int32_t>(first + i);
        const std::string on = "USB reader on port " + std::to_string(index);
        for (const ConnectionPtr &c : findDevice(name)) {
            const std::lock_guard io(c->io);
            if (c->state == Connection::State::Open && !c->closing)
                return handOut(c, index, port, on + ", already open as");
        }
        Opened o = listing.open(name, budget);
        if (!o.link) {
            traceNote(name, o.why);
            continue;
        }
        const std::string how = on + ", open through libnfc as " + o.name + ",";
        return handOut(addConnection(name, name, std::move(o.link)), index, port, how);
    }
    return 0;
}

std::int32_t autoOpen(std::int32_t *port)
{
    const std::lock_guard opening(gOpenLock);
    // The bound counts from here: waiting for another thread's connect is
    // no reader's doing.
    const Clock::time_point start = Clock::now();
    // The settings once for the whole connect, the files read afresh.
    const Settings settings = currentSettings();
    configureTrace(settings);
    const Budget budget = Budget::open(settings.timeoutMs, start);
    const std::vector<std::string> candidates = candidatePorts(settings);
    // USB readers come after the serial ports, unless the ports to try are
    // listed: then those are all.
    const bool portsListed = settings.ports.has_value();
    const bool usb = !portsListed && usbReadersSupported();
    if (candidates.empty() && !usb)
        return noPorts(portsListed, usb);
    traceNote("auto_open", "trying " + std::to_string(candidates.size()) + " port(s), " +
                               std::to_string(budget.timeoutMs) + " ms to answer");

    // A port we already have a live connection to is asked over that
    // connection, whose line we hold until the probe is over.
    HeldLines held;
    // libnfc lists the USB readers meanwhile: on a slow machine the listing
    // and a USB reader's open take much of the bound, which then is theirs.
    std::unique_ptr<UsbListing> listing = usb ? beginUsbListing(budget) : nullptr;
    ProbeResult probe = probePorts(
        candidates, budget, [&held](const std::string &device) { return held.take(device); }, true);
    reportPorts(probe, held);
    if (probe.chosen >= 0) {
        listing.reset();  // not needed: its bridge is stopped
        return takeChosen(probe, held, port, budget);
    }
    held.clear();  // lets the connections go before libnfc is asked for more
    if (listing)
        if (const std::int32_t handle = openUsb(*listing, candidates.size(), port, budget))
            return handle;
    if (candidates.empty())
        return noPorts(portsListed, usb);
    traceNote("auto_open", std::string("no reader on any port; ") + codeName(RFDLL_E_NO_READER));
    return RFDLL_E_NO_READER;
}

// Every call leaves the caller's errno as it was: what the library's own
// system calls set (a port it may not open, a read with nothing to read) is
// no concern of the caller's. Nothing thrown inside (a failed allocation)
// goes past the boundary: the call fails with RFDLL_E_INTERNAL, and what it
// had open is let go on the way out.
template <typename F>
std::int32_t guarded(F body) noexcept
{
    const int savedErrno = errno;
    std::int32_t result = RFDLL_E_INTERNAL;
    try {
        result = body();
    } catch (...) {
        try {
            traceNote("rfdll", std::string("failed, ") + codeName(RFDLL_E_INTERNAL) +
                                   ": out of memory or another "
                                   "fault inside the library");
        } catch (...) {
        }
    }
    errno = savedErrno;
    return result;
}

}  // namespace
}  // namespace rfdll

using namespace rfdll;

extern "C" {

RFDLL_API int32_t RFDLL_CALL auto_open(int32_t *port)
{
    if (!port)
        return RFDLL_E_BAD_ARGUMENT;
    return guarded([&] { return autoOpen(port); });
}

RFDLL_API int32_t RFDLL_CALL closecomm(int32_t handle)
{
    return guarded([&] { return closeConnection(handle); });
}

RFDLL_API int32_t RFDLL_CALL turn_on(int32_t handle)
{
    return guarded([&] { return command(handle, rfproto::kPowerOn); });
}

RFDLL_API int32_t RFDLL_CALL turn_off(int32_t handle)
{
    return guarded([&] { return command(handle, rfproto::kPowerOff); });
}

RFDLL_API int32_t RFDLL_CALL dv_beep(int32_t handle, int32_t count)
{
    return guarded([&] {
        if (!find(handle))
            return command(handle, rfproto::kBeep);  // says so in the trace
        if (count < 1 || count > 255) {
            traceNote("rfdll", "beep, handle " + std::to_string(handle) + ": count " + std::to_string(count) +
                                   " is outside 1 to 255; " + codeName(RFDLL_E_BAD_ARGUMENT));
            return RFDLL_E_BAD_ARGUMENT;
        }
        const std::uint8_t times = static_cast<std::uint8_t>(count);
        return command(handle, rfproto::kBeep, std::span(&times, 1));
    });
}

}  // extern "C"
