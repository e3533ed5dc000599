// The reader library: the five functions of rfdll.h over a serial line.
#include "rfdll.h"

#include "codes.h"
#include "frame.h"
#include "probe.h"
#include "ports.h"
#include "serialline.h"
#include "trace.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace rfdll {
namespace {

constexpr int kDefaultTimeoutMs = 200;

struct Connection {
    Connection(std::int32_t handle_, Line line_, std::string device_, std::string path_, std::uint16_t seq_)
        : handle(handle_), device(std::move(device_)), path(std::move(path_)), line(line_), seq(seq_)
    {
    }
    const std::int32_t handle;
    const std::string device;  // checkDevice() id of its path
    const std::string path;
    // Held for every exchange on this line, so that calls on one connection
    // are carried out one at a time; calls on different connections never
    // wait for each other. Guards the fields below.
    std::mutex io;
    Line line;          // kNoLine once the reader has gone
    std::uint16_t seq;
    bool closed = false;  // closecomm has taken it out of the table
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The reader has gone (unplugged, hung up): let the port go at once, so that
// a reader that comes back on it can be connected again. The handle stays
// until closecomm, and every command on it fails with RFDLL_E_IO. Needs c.io.
void lose(Connection &c)
{
    traceNote(c.path, "gone, handle " + std::to_string(c.handle));
    closeLine(c.line);
    c.line = kNoLine;
}

// The table of open connections; held only to look up, add or remove one,
// never across I/O.
std::mutex gTableLock;
std::vector<ConnectionPtr> gConnections;
std::int32_t gLastHandle = 0;

// auto_open calls are carried out one at a time, so that two of them never
// probe the same port at once.
std::mutex gOpenLock;

int timeoutMs()
{
    if (const char *text = std::getenv("RFDLL_TIMEOUT_MS")) {
        char *end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= 60000)
            return static_cast<int>(value);
    }
    return kDefaultTimeoutMs;
}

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
std::int32_t addConnection(Line line, std::string device, std::string path, std::uint16_t seq)
{
    const std::lock_guard lock(gTableLock);
    auto inUse = [](std::int32_t h) {
        return std::any_of(gConnections.begin(), gConnections.end(), [h](const ConnectionPtr &c) { return c->handle == h; });
    };
    do {
        gLastHandle = gLastHandle == INT32_MAX ? 1 : gLastHandle + 1;
    } while (inUse(gLastHandle));
    gConnections.push_back(std::make_shared<Connection>(gLastHandle, line, std::move(device), std::move(path), seq));
    return gLastHandle;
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
    default:
        return text + "see rfdll.h";
    }
}

std::int32_t command(std::int32_t handle, std::uint8_t cmd, std::span<const std::uint8_t> payload = {})
{
    const std::string what = commandName(cmd) + ", handle " + std::to_string(handle);
    const ConnectionPtr c = find(handle);
    if (!c) {
        traceNote("rfdll", what + ": " + failure(RFDLL_E_BAD_HANDLE, 0));
        return RFDLL_E_BAD_HANDLE;
    }
    const std::lock_guard io(c->io);
    if (c->closed) {  // closed while this call waited for the line
        traceNote(c->path, what + ": " + failure(RFDLL_E_BAD_HANDLE, 0));
        return RFDLL_E_BAD_HANDLE;
    }
    if (c->line == kNoLine) {
        traceNote(c->path, what + ": " + failure(RFDLL_E_IO, 0) + " earlier");
        return RFDLL_E_IO;
    }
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

std::int32_t autoOpen(std::int32_t *port)
{
    const std::lock_guard opening(gOpenLock);
    configureTrace();
    const std::vector<std::string> candidates = candidatePorts();
    if (candidates.empty()) {
        traceNote("auto_open", std::string("no ports to try: ") +
                                   (std::getenv("RFDLL_PORTS") ? "RFDLL_PORTS lists none" : "the system has no serial port") +
                                   "; " + codeName(RFDLL_E_NO_PORTS));
        return RFDLL_E_NO_PORTS;
    }
    traceNote("auto_open", "trying " + std::to_string(candidates.size()) + " port(s), " +
                               std::to_string(timeoutMs()) + " ms to answer");
    const Clock::time_point deadline = deadlineFromNow();

    // A port we already have a live connection to is asked over that
    // connection, whose line we hold until the probe is over.
    std::vector<std::pair<ConnectionPtr, std::unique_lock<std::mutex>>> held;
    auto known = [&](const std::string &device) -> std::optional<KnownLine> {
        for (ConnectionPtr &c : findDevice(device)) {
            std::unique_lock io(c->io);
            if (c->closed || c->line == kNoLine)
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
    if (probe.chosen < 0) {
        traceNote("auto_open", std::string("no reader on any port; ") + codeName(RFDLL_E_NO_READER));
        return RFDLL_E_NO_READER;
    }

    *port = static_cast<std::int32_t>(probe.chosen);
    const PortReport &chosen = probe.ports[static_cast<std::size_t>(probe.chosen)];
    if (probe.known)
        for (auto &[c, io] : held)
            if (c->device == chosen.device) {
                traceNote(chosen.path, "reader on port " + std::to_string(probe.chosen) +
                                           ", already open as handle " + std::to_string(c->handle));
                return c->handle;
            }

    const std::int32_t handle = addConnection(probe.line, chosen.device, chosen.path, probe.seq);
    traceNote(chosen.path, "reader on port " + std::to_string(probe.chosen) + ", open as handle " + std::to_string(handle));
    return handle;
}

template <typename F>
std::int32_t guarded(F body) noexcept
{
    try {
        return body();
    } catch (...) {
        return RFDLL_E_INTERNAL;
    }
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
        const ConnectionPtr c = removeConnection(handle);
        if (!c)
            return RFDLL_E_BAD_HANDLE;
        // Waits for a call still running on this connection, and only for that.
        const std::lock_guard io(c->io);
        traceNote(c->path, "close, handle " + std::to_string(handle));
        closeLine(c->line);
        c->line = kNoLine;
        c->closed = true;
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
