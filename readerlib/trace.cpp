#include "trace.h"
#include "trace_output.h"

#include "printable.h"
#include "settings.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace rfdll {
namespace {

// The trace is written from every thread that talks to a reader and is
// reconfigured by auto_open at any time, so its state is guarded by a lock of
// its own. A line is never waited for (a full pipe, a reader of the trace
// that has stopped reading): it is written at once or dropped, so the lock is
// only ever held briefly.
std::mutex gLock;
std::atomic<bool> gOn{false};  // a quick look without the lock, for when the trace is off
std::string gSetting;          // the RFDLL_TRACE value the trace was opened for

std::string timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::tm utc = traceout::utc(seconds);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros));
    return text;
}

void emit(const std::string &line)
{
    const int savedErrno = errno;  // tracing leaves the caller's errno alone
    {
        std::lock_guard lock(gLock);
        traceout::writeLine(line);
    }
    errno = savedErrno;
}

// A trace file that has grown past kTraceLimit is moved to FILE.old (in
// place of an older one) at the next connect, and a new one is begun: a
// trace left on stays bounded. Only a regular file is ever moved. True
// when it was.
constexpr std::uintmax_t kTraceLimit = 1024 * 1024;
bool startAfresh(const std::string &path)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status) || std::filesystem::file_size(path, ec) < kTraceLimit || ec)
        return false;
    std::filesystem::rename(path, path + ".old", ec);
    return !ec;
}

}  // namespace

void configureTrace(const Settings &settings)
{
    const std::string &setting = settings.trace;
    {
        std::lock_guard lock(gLock);
        if (setting != gSetting || !traceout::stillAt(setting) || (setting != "1" && startAfresh(setting))) {
            traceout::closeOutput();
            gSetting = setting;
            if (!setting.empty())
                traceout::openOutput(setting);
            gOn.store(traceout::outputOpen(), std::memory_order_relaxed);
        }
    }
    for (const std::string &problem : settings.problems)
        traceNote("settings", problem);
}

void traceBytes(const std::string &port, const char *direction, std::span<const std::uint8_t> bytes) noexcept
{
    if (!gOn.load(std::memory_order_relaxed))
        return;
    try {
        // The hex, then the same bytes as text between bars: printable ASCII as
        // itself, anything else as '.', so an identity or a stray line of text
        // on the wire can be read at a glance.
        std::string line = timestamp() + " " + printable(port) + " " + direction;
        std::string text;
        line.reserve(line.size() + 4 * bytes.size() + 5);
        text.reserve(bytes.size());
        char hex[4];
        for (const std::uint8_t b : bytes) {
            std::snprintf(hex, sizeof hex, " %02X", b);
            line += hex;
            text += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
        }
        emit(line + "  |" + text + "|\n");
    } catch (...) {  // a line that cannot be made (out of memory) is dropped
    }
}

void traceNote(const std::string &port, const std::string &note) noexcept
{
    if (!gOn.load(std::memory_order_relaxed))
        return;
    try {
        emit(timestamp() + " " + printable(port) + " " + printable(note) + "\n");
    } catch (...) {  // a line that cannot be made (out of memory) is dropped
    }
}

}  // namespace rfdll
