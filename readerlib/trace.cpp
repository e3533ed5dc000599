#include "trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace rfdll {
namespace {

std::FILE *gOut = nullptr;  // where the trace goes, null when off
bool gOwnsFile = false;     // a file we opened (not standard error)
std::string gSetting;       // the RFDLL_TRACE value gOut was opened for

// Appending, and not handed down to programs we might start ("e": close on
// exec with glibc; "N": not inherited with the Windows C library).
#ifdef _WIN32
constexpr const char *kAppend = "aN";
#else
constexpr const char *kAppend = "ae";
#endif

std::string timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros));
    return text;
}

void writeLine(const std::string &line)
{
    // A trace that cannot be written is dropped, never fatal.
    std::fputs(line.c_str(), gOut);
    std::fflush(gOut);
}

}  // namespace

void configureTrace()
{
    const char *value = std::getenv("RFDLL_TRACE");
    const std::string setting = value && *value && std::string_view(value) != "0" ? value : "";
    if (setting == gSetting)
        return;
    if (gOwnsFile)
        std::fclose(gOut);
    gOut = nullptr;
    gOwnsFile = false;
    gSetting = setting;
    if (setting.empty())
        return;
    if (setting == "1") {
        gOut = stderr;
        return;
    }
    gOut = std::fopen(setting.c_str(), kAppend);
    gOwnsFile = gOut != nullptr;
}

void traceBytes(const std::string &port, const char *direction, std::span<const std::uint8_t> bytes)
{
    if (!gOut)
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
    if (gOut)
        writeLine(timestamp() + " " + port + " " + note + "\n");
}

}  // namespace rfdll
