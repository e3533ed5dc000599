#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace rfdll {
namespace {

int gFd = -1;          // where the trace goes, -1 when off
bool gOwnsFd = false;  // a file we opened (not standard error)
std::string gSetting;  // the RFDLL_TRACE value gFd was opened for

void writeLine(const std::string &line)
{
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(gFd, rest.data(), rest.size());
        if (n <= 0)
            return;  // a trace that cannot be written is dropped, never fatal
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string timestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06ldZ", now.tv_nsec / 1000);
    return text;
}

}  // namespace

void configureTrace()
{
    const char *value = std::getenv("RFDLL_TRACE");
    const std::string setting = value && *value && std::string_view(value) != "0" ? value : "";
    if (setting == gSetting)
        return;
    if (gOwnsFd)
        ::close(gFd);
    gFd = -1;
    gOwnsFd = false;
    gSetting = setting;
    if (setting.empty())
        return;
    if (setting == "1") {
        gFd = STDERR_FILENO;
        return;
    }
    gFd = ::open(setting.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    gOwnsFd = gFd >= 0;
}

bool tracing() { return gFd >= 0; }

void traceBytes(const std::string &port, const char *direction, std::span<const std::uint8_t> bytes)
{
    if (gFd < 0)
        return;
    std::string line = timestamp() + " " + port + " " + direction;
    char hex[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
    }
    writeLine(line + "\n");
}

void traceNote(const std::string &port, const std::string &note)
{
    if (gFd >= 0)
        writeLine(timestamp() + " " + port + " " + note + "\n");
}

}  // namespace rfdll
