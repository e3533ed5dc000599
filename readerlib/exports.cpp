// The reader library: the five functions of rfdll.h over a serial line.
#include "rfdll.h"

#include "frame.h"
#include "ports.h"
#include "serialline.h"
#include "trace.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace rfdll {
namespace {

constexpr int kDefaultTimeoutMs = 200;

struct Connection {
    std::int32_t handle;
    Line line;           // kNoLine once the reader has gone
    std::string device;  // deviceId() of its path; empty once gone
    std::string path;
    std::uint16_t seq;
};

// The reader has gone (unplugged, hung up): let the port go at once, so that
// a reader that comes back on it can be connected again. The handle stays
// until closecomm, and every command on it fails with RFDLL_E_IO.
void lose(Connection &c)
{
    traceNote(c.path, "gone, handle " + std::to_string(c.handle));
    closeLine(c.line);
    c.line = kNoLine;
    c.device.clear();
}

// Every entry point takes this lock, so calls from several threads are
// carried out one at a time.
std::mutex gLock;
std::vector<Connection> gConnections;
std::int32_t gLastHandle = 0;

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

Connection *find(std::int32_t handle)
{
    if (handle <= 0)
        return nullptr;
    for (Connection &c : gConnections)
        if (c.handle == handle)
            return &c;
    return nullptr;
}

// Handles count up and are not reused while the library is loaded, so a
// stale handle never reaches a later connection.
std::int32_t newHandle()
{
    do {
        gLastHandle = gLastHandle == INT32_MAX ? 1 : gLastHandle + 1;
    } while (find(gLastHandle));
    return gLastHandle;
}

bool isIdentity(const Exchange &x)
{
    const auto &p = x.reply.payload;
    return x.state == Exchange::State::Replied && p.size() == 1 + sizeof rfproto::kIdentity &&
           p[0] == rfproto::kOk && std::equal(std::begin(rfproto::kIdentity), std::end(rfproto::kIdentity), p.begin() + 1);
}

// The winner of a probe: the lowest-index port that identified itself, once
// every port before it has finished without doing so.
std::ptrdiff_t winner(const std::vector<Exchange> &probes)
{
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (isIdentity(probes[i]))
            return static_cast<std::ptrdiff_t>(i);
        if (!probes[i].finished())
            return -1;
    }
    return -1;
}

std::int32_t command(std::int32_t handle, std::uint8_t cmd, std::span<const std::uint8_t> payload = {})
{
    Connection *c = find(handle);
    if (!c)
        return RFDLL_E_BAD_HANDLE;
    if (c->line == kNoLine)
        return RFDLL_E_IO;
    const Clock::time_point deadline = deadlineFromNow();
    dropInput(c->line);  // what a late reply to an earlier request left behind
    std::vector<Exchange> one;
    one.emplace_back(c->line, c->path, ++c->seq, cmd, payload);
    exchangeAll(one, deadline);
    const Exchange &x = one.front();
    if (x.state == Exchange::State::Failed) {
        traceNote(c->path, "failed: " + std::to_string(x.error));
        if (x.error == RFDLL_E_IO)
            lose(*c);
        return x.error;
    }
    if (x.reply.payload.empty())
        return RFDLL_E_BAD_REPLY;
    return x.reply.payload[0] == rfproto::kOk ? RFDLL_OK : RFDLL_E_REFUSED;
}

std::int32_t autoOpen(std::int32_t *port)
{
    configureTrace();
    const std::vector<std::string> candidates = candidatePorts();
    if (candidates.empty())
        return RFDLL_E_NO_PORTS;
    const Clock::time_point deadline = deadlineFromNow();

    // Open every candidate, or reuse the connection we already hold to it.
    struct Probe {
        std::size_t index;
        Connection *existing;
        std::string device;
    };
    std::vector<Exchange> probes;
    std::vector<Probe> where;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string &path = candidates[i];
        const std::string device = deviceId(path);
        if (device.empty())
            continue;  // absent, or not a device
        Connection *existing = nullptr;
        for (Connection &c : gConnections)
            if (c.device == device)
                existing = &c;
        Line line = kNoLine;
        std::uint16_t seq = 1;
        if (existing) {
            line = existing->line;
            seq = ++existing->seq;
            dropInput(line);
        } else {
            std::string why;
            line = openLine(path, why);
            if (line == kNoLine) {
                traceNote(path, "skipped: " + why);
                continue;
            }
        }
        probes.emplace_back(line, path, seq, rfproto::kIdentify);
        where.push_back({i, existing, device});
    }

    exchangeAll(probes, deadline, [](const std::vector<Exchange> &all) { return winner(all) >= 0; });
    // The lowest that identified itself, whether the others had finished or
    // the deadline passed.
    std::ptrdiff_t chosen = -1;
    for (std::size_t i = 0; chosen < 0 && i < probes.size(); ++i)
        if (isIdentity(probes[i]))
            chosen = static_cast<std::ptrdiff_t>(i);

    for (std::size_t i = 0; i < probes.size(); ++i)
        if (where[i].existing && probes[i].state == Exchange::State::Failed && probes[i].error == RFDLL_E_IO)
            lose(*where[i].existing);
    for (std::size_t i = 0; i < probes.size(); ++i)
        if (static_cast<std::ptrdiff_t>(i) != chosen && !where[i].existing)
            closeLine(probes[i].line);
    if (chosen < 0)
        return RFDLL_E_NO_READER;

    const Probe &p = where[static_cast<std::size_t>(chosen)];
    *port = static_cast<std::int32_t>(p.index);
    if (p.existing)
        return p.existing->handle;

    const Exchange &x = probes[static_cast<std::size_t>(chosen)];
    const std::int32_t handle = newHandle();
    gConnections.push_back({handle, x.line, p.device, x.port, x.seq});
    traceNote(x.port, "open, handle " + std::to_string(handle));
    return handle;
}

template <typename F>
std::int32_t guarded(F body) noexcept
{
    try {
        const std::lock_guard lock(gLock);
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
        Connection *c = find(handle);
        if (!c)
            return RFDLL_E_BAD_HANDLE;
        traceNote(c->path, "close, handle " + std::to_string(handle));
        closeLine(c->line);
        gConnections.erase(gConnections.begin() + (c - gConnections.data()));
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
            return RFDLL_E_BAD_HANDLE;
        if (count < 1 || count > 255)
            return RFDLL_E_BAD_ARGUMENT;
        const std::uint8_t times = static_cast<std::uint8_t>(count);
        return command(handle, rfproto::kBeep, std::span(&times, 1));
    });
}

}  // extern "C"
