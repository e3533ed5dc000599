// The reader library: the five functions of rfdll.h, for a reader of our
// own protocol on a serial line and, on Linux, for a reader of the PN53x
// family through libnfc (a PN532 on a serial port, or a USB reader).
#include "rfdll.h"

#include "codes.h"
#include "frame.h"
#include "probe.h"
#include "ports.h"
#include "serialline.h"
#include "settings.h"
#include "trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#if RFDLL_NFC
#include "nfc.h"

#include <unistd.h>
#endif

namespace rfdll {
namespace {

struct Connection {
    Connection(std::int32_t handle_, Line line_, std::string device_, std::string path_, std::uint16_t seq_)
        : handle(handle_), device(std::move(device_)), path(std::move(path_)), line(line_), seq(seq_)
    {
    }
#if RFDLL_NFC
    ~Connection() { forgetIfInherited(); }
    // In a child forked while connected, libnfc's device is the parent's:
    // closing it would put the parent's chip to sleep and give its line
    // other settings. The child lets its copy go without a word to the chip,
    // and keeps it where it can still be reached (it is not lost memory).
    void forgetIfInherited()
    {
        static auto *const inherited = new std::vector<nfc::Reader *>;
        if (nfc && owner != ::getpid())
            inherited->push_back(nfc.release());
    }
    const pid_t owner = ::getpid();
#endif
    const std::int32_t handle;
    const std::string device;  // checkDevice() id of its path; for a USB reader, libnfc's connection string
    const std::string path;    // for the trace
    // Held for every exchange on this line, so that calls on one connection
    // are carried out one at a time; calls on different connections never
    // wait for each other. Guards the fields below.
    std::mutex io;
    // Our line to the port. For a reader that libnfc drives, our own
    // descriptor on its serial port, beside libnfc's: it holds the port's
    // lock and its saved settings, and tells a hang-up; libnfc does the
    // talking. kNoLine for a USB reader, and once the reader has gone.
    Line line;
    std::uint16_t seq;
#if RFDLL_NFC
    std::unique_ptr<nfc::Reader> nfc;  // a reader of the PN53x family, or none
#endif
    bool lost = false;    // the reader has gone
    bool closed = false;  // closecomm has let it go
    // Set by closecomm before it waits for the line: from then on the handle
    // takes no calls and is handed out by no connect, and a connect that
    // finds the port waits for the close to end instead of taking the port
    // for held. The connection leaves the table once it is closed.
    std::atomic<bool> closing = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Closes what the connection has open: libnfc's device and context first
// (libnfc gives the port the settings it found, ours), then our line (which
// gives the port the settings it had before we came). Needs c.io.
void letGo(Connection &c)
{
#if RFDLL_NFC
    c.forgetIfInherited();
    c.nfc.reset();
#endif
    closeLine(c.line);
    c.line = kNoLine;
}

// The reader has gone (unplugged, hung up): let the port go at once, so that
// a reader that comes back on it can be connected again. The handle stays
// until closecomm, and every command on it fails with RFDLL_E_IO. Needs c.io.
void lose(Connection &c)
{
    traceNote(c.path, "gone, handle " + std::to_string(c.handle));
    letGo(c);
    c.lost = true;
}

// The table of open connections; held only to look up, add or remove one,
// never across I/O.
std::mutex gTableLock;
std::vector<ConnectionPtr> gConnections;
std::int32_t gLastHandle = 0;

// auto_open calls are carried out one at a time, so that two of them never
// probe the same port at once.
std::mutex gOpenLock;

Clock::time_point deadlineFromNow() { return Clock::now() + std::chrono::milliseconds(timeoutMs()); }

ConnectionPtr find(std::int32_t handle)
{
    if (handle <= 0)
        return nullptr;
    const std::lock_guard lock(gTableLock);
    for (const ConnectionPtr &c : gConnections)
        if (c->handle == handle)
            return c;
    return nullptr;
}

// Every connection to device: one live one at most, and any whose reader
// has gone but whose handle is not closed yet.
std::vector<ConnectionPtr> findDevice(const std::string &device)
{
    std::vector<ConnectionPtr> found;
    const std::lock_guard lock(gTableLock);
    for (const ConnectionPtr &c : gConnections)
        if (c->device == device)
            found.push_back(c);
    return found;
}

// Handles count up and are not reused while the library is loaded, so a
// stale handle never reaches a later connection.
ConnectionPtr addConnection(Line line, std::string device, std::string path, std::uint16_t seq)
{
    const std::lock_guard lock(gTableLock);
    auto inUse = [](std::int32_t h) {
        return std::any_of(gConnections.begin(), gConnections.end(), [h](const ConnectionPtr &c) { return c->handle == h; });
    };
    do {
        gLastHandle = gLastHandle == INT32_MAX ? 1 : gLastHandle + 1;
    } while (inUse(gLastHandle));
    gConnections.push_back(std::make_shared<Connection>(gLastHandle, line, std::move(device), std::move(path), seq));
    return gConnections.back();
}

ConnectionPtr removeConnection(std::int32_t handle)
{
    const std::lock_guard lock(gTableLock);
    const auto it = std::find_if(gConnections.begin(), gConnections.end(),
                                 [handle](const ConnectionPtr &c) { return c->handle == handle; });
    if (handle <= 0 || it == gConnections.end())
        return nullptr;
    ConnectionPtr c = *it;
    gConnections.erase(it);
    return c;
}

// What a failure code means, for the trace.
std::string failure(std::int32_t code, int timeoutMs)
{
    std::string text = std::string("failed, ") + codeName(code) + ": ";
    switch (code) {
    case RFDLL_E_TIMEOUT:
        return text + "no reply within " + std::to_string(timeoutMs) + " ms";
    case RFDLL_E_IO:
        return text + "the line hung up or failed; the reader has gone";
    case RFDLL_E_BAD_REPLY:
        return text + "no proper reply (noise, a corrupt or partial frame, or a frame that answers something else)";
    case RFDLL_E_BAD_HANDLE:
        return text + "the handle is not open";
    case RFDLL_E_REFUSED:
        return text + "the reader refused it";
    case RFDLL_E_NOT_SUPPORTED:
        return text + "not supported by this reader";
    default:
        return text + "see rfdll.h";
    }
}

#if RFDLL_NFC
// A command to a reader that libnfc drives: power on and off switch its RF
// field; it has no beeper that libnfc can sound. Needs c.io.
std::int32_t nfcCommand(Connection &c, std::uint8_t cmd, const std::string &what)
{
    if (cmd == rfproto::kBeep) {
        traceNote(c.path, what + ": " + failure(RFDLL_E_NOT_SUPPORTED, 0) +
                              " (readers of the PN53x family have no beeper that libnfc can sound)");
        return RFDLL_E_NOT_SUPPORTED;
    }
    const bool on = cmd == rfproto::kPowerOn;
    const int timeout = timeoutMs();
    const nfc::Result r = c.nfc->setField(on, timeout);
    std::int32_t code = r.code;
    // libnfc's I/O error is a reply it could not use as much as a line that
    // has gone; our own descriptor on the port tells which.
    if (code == RFDLL_E_IO && c.line != kNoLine && !hungUp(c.line))
        code = RFDLL_E_BAD_REPLY;
    const std::string asked = what + ", RF field " + (on ? "on" : "off") + " through libnfc: ";
    if (code == RFDLL_OK)
        traceNote(c.path, asked + "done");
    else
        traceNote(c.path, asked + failure(code, timeout) + "; libnfc said: " + r.words);
    if (code == RFDLL_E_IO)
        lose(c);
    return code;
}
#endif

std::int32_t command(std::int32_t handle, std::uint8_t cmd, std::span<const std::uint8_t> payload = {})
{
    const std::string what = commandName(cmd) + ", handle " + std::to_string(handle);
    const ConnectionPtr c = find(handle);
    if (!c) {
        traceNote("rfdll", what + ": " + failure(RFDLL_E_BAD_HANDLE, 0));
        return RFDLL_E_BAD_HANDLE;
    }
    const std::lock_guard io(c->io);
    if (c->closed || c->closing) {  // closed while this call waited for the line
        traceNote(c->path, what + ": " + failure(RFDLL_E_BAD_HANDLE, 0));
        return RFDLL_E_BAD_HANDLE;
    }
    if (c->lost) {
        traceNote(c->path, what + ": " + failure(RFDLL_E_IO, 0) + " earlier");
        return RFDLL_E_IO;
    }
#if RFDLL_NFC
    if (c->nfc)
        return nfcCommand(*c, cmd, what);
#endif
    const int timeout = timeoutMs();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    dropInput(c->line);  // what a late reply to an earlier request left behind
    std::vector<Exchange> one;
    one.emplace_back(c->line, c->path, ++c->seq, cmd, payload);
    exchangeAll(one, deadline);
    const Exchange &x = one.front();
    if (x.state == Exchange::State::Failed) {
        traceNote(c->path, what + ": " + failure(x.error, timeout));
        if (x.error == RFDLL_E_IO)
            lose(*c);
        return x.error;
    }
    if (x.reply.payload.empty()) {
        traceNote(c->path, what + ": " + failure(RFDLL_E_BAD_REPLY, timeout));
        return RFDLL_E_BAD_REPLY;
    }
    const std::uint8_t status = x.reply.payload[0];
    const std::int32_t result = status == rfproto::kOk ? RFDLL_OK : RFDLL_E_REFUSED;
    traceNote(c->path, what + ": " + statusName(status) + (result == RFDLL_OK ? "" : std::string(", ") + codeName(result)));
    return result;
}

#if RFDLL_NFC
// The PN532 the probe found on chosen, opened through libnfc. Our line to
// the port stays open beside libnfc's, flock'd, out of exclusive mode (which
// would keep libnfc out), with the settings it had before saved for
// closecomm.
std::int32_t openPn532(Line line, const PortReport &chosen, std::ptrdiff_t index, std::int32_t *port)
{
    shareLine(line);
    const std::string connstring = "pn532_uart:" + chosen.path;
    traceNote(chosen.path, "opening " + connstring + " through libnfc");
    std::string why;
    std::unique_ptr<nfc::Reader> reader = nfc::Reader::open(connstring, timeoutMs(), why);
    if (!reader) {
        closeLine(line);
        traceNote(chosen.path, "libnfc did not open it: " + why + "; " + codeName(RFDLL_E_NO_READER));
        return RFDLL_E_NO_READER;
    }
    const std::string name = reader->name();
    const ConnectionPtr c = addConnection(line, chosen.device, chosen.path, 0);
    c->nfc = std::move(reader);
    *port = static_cast<std::int32_t>(index);
    traceNote(chosen.path, "PN532 on port " + std::to_string(index) + ", open through libnfc as " + name +
                               ", handle " + std::to_string(c->handle));
    return c->handle;
}

// The first USB reader that libnfc lists and opens; its port number counts
// on from first, the number of serial ports. 0 when there is none.
std::int32_t openUsb(std::size_t first, std::int32_t *port)
{
    std::string note;
    const std::vector<std::string> readers = nfc::usbReaders(note);
    traceNote("auto_open", "USB readers through libnfc: " + note);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const std::string &connstring = readers[i];
        const auto index = static_cast<std::int32_t>(first + i);
        for (const ConnectionPtr &c : findDevice(connstring)) {
            const std::lock_guard io(c->io);
            if (!c->closed && !c->closing && !c->lost) {
                *port = index;
                traceNote(connstring, "USB reader on port " + std::to_string(index) + ", already open as handle " +
                                          std::to_string(c->handle));
                return c->handle;
            }
        }
        traceNote(connstring, "opening it through libnfc");
        std::string why;
        std::unique_ptr<nfc::Reader> reader = nfc::Reader::open(connstring, timeoutMs(), why);
        if (!reader) {
            traceNote(connstring, "libnfc did not open it: " + why);
            continue;
        }
        const std::string name = reader->name();
        const ConnectionPtr c = addConnection(kNoLine, connstring, connstring, 0);
        c->nfc = std::move(reader);
        *port = index;
        traceNote(connstring, "USB reader on port " + std::to_string(index) + ", open through libnfc as " + name +
                                  ", handle " + std::to_string(c->handle));
        return c->handle;
    }
    return 0;
}
#endif

std::int32_t autoOpen(std::int32_t *port)
{
    const std::lock_guard opening(gOpenLock);
    configureTrace();
    const std::vector<std::string> candidates = candidatePorts();
    const bool portsListed = recentSettings().ports.has_value();
#if RFDLL_NFC
    // USB readers come after the serial ports, unless the ports to try are
    // listed: then those are all.
    const bool usb = !portsListed;
#else
    const bool usb = false;
#endif
    const auto noPorts = [&] {
        traceNote("auto_open", std::string("no ports to try: ") +
                                   (portsListed ? "RFDLL_PORTS lists none" : "the system has no serial port") +
                                   (usb ? ", and no USB reader" : "") + "; " + codeName(RFDLL_E_NO_PORTS));
        return RFDLL_E_NO_PORTS;
    };
    if (candidates.empty() && !usb)
        return noPorts();
    traceNote("auto_open", "trying " + std::to_string(candidates.size()) + " port(s), " +
                               std::to_string(timeoutMs()) + " ms to answer");
    const Clock::time_point deadline = deadlineFromNow();

    // A port we already have a live connection to is asked over that
    // connection, whose line we hold until the probe is over.
    std::vector<std::pair<ConnectionPtr, std::unique_lock<std::mutex>>> held;
    auto known = [&](const std::string &device) -> std::optional<KnownLine> {
        for (ConnectionPtr &c : findDevice(device)) {
            std::unique_lock io(c->io);
            while (c->closing && !c->closed) {  // let closecomm, waiting for the line, finish
                io.unlock();
                std::this_thread::yield();
                io.lock();
            }
            if (c->closed || c->lost)
                continue;  // closed meanwhile, or its reader gone
            const KnownLine line{c->line, ++c->seq};
            held.emplace_back(std::move(c), std::move(io));
            return line;
        }
        return std::nullopt;
    };
    const ProbeResult probe = probePorts(candidates, deadline, known, true);

    for (const PortReport &r : probe.ports) {
        traceNote(r.path, std::string(stateName(r.state)) + (r.detail.empty() ? "" : ": " + r.detail));
        if (r.state == PortState::Gone)
            for (auto &[c, io] : held)
                if (c->device == r.device)
                    lose(*c);
    }
    if (probe.chosen >= 0) {
        const PortReport &chosen = probe.ports[static_cast<std::size_t>(probe.chosen)];
        const std::string kind = chosen.state == PortState::Pn532 ? "PN532" : "reader";
        if (probe.known)
            for (auto &[c, io] : held)
                if (c->device == chosen.device) {
                    if (c->closing) {  // closecomm came for it during the probe
                        traceNote(chosen.path, "its connection was closed meanwhile; " +
                                                   std::string(codeName(RFDLL_E_NO_READER)));
                        return RFDLL_E_NO_READER;
                    }
                    *port = static_cast<std::int32_t>(probe.chosen);
                    traceNote(chosen.path, kind + " on port " + std::to_string(probe.chosen) +
                                               ", already open as handle " + std::to_string(c->handle));
                    return c->handle;
                }
#if RFDLL_NFC
        if (chosen.state == PortState::Pn532)
            return openPn532(probe.line, chosen, probe.chosen, port);
#endif
        const ConnectionPtr c = addConnection(probe.line, chosen.device, chosen.path, probe.seq);
        *port = static_cast<std::int32_t>(probe.chosen);
        traceNote(chosen.path, "reader on port " + std::to_string(probe.chosen) + ", open as handle " +
                                   std::to_string(c->handle));
        return c->handle;
    }
    held.clear();  // lets the connections go before libnfc is asked for more
#if RFDLL_NFC
    if (usb)
        if (const std::int32_t handle = openUsb(candidates.size(), port))
            return handle;
#endif
    if (candidates.empty())
        return noPorts();
    traceNote("auto_open", std::string("no reader on any port; ") + codeName(RFDLL_E_NO_READER));
    return RFDLL_E_NO_READER;
}

// Every call leaves the caller's errno as it was: what the library's own
// system calls set (a port it may not open, a read with nothing to read) is
// no concern of the caller's.
template <typename F>
std::int32_t guarded(F body) noexcept
{
    const int savedErrno = errno;
    std::int32_t result = RFDLL_E_INTERNAL;
    try {
        result = body();
    } catch (...) {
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
    return guarded([&] {
        const ConnectionPtr c = find(handle);
        if (!c || c->closing.exchange(true))
            return RFDLL_E_BAD_HANDLE;  // not open, or being closed by another call
        {
            // Waits for a call still running on this connection, and only for that.
            const std::lock_guard io(c->io);
            traceNote(c->path, "close, handle " + std::to_string(handle));
            letGo(*c);
            c->closed = true;
        }
        removeConnection(handle);
        return RFDLL_OK;
    });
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
