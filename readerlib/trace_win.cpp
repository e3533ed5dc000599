// The trace's output on Windows: standard error or a file, through stdio.
#include "trace_output.h"

#include <cstdio>

namespace rfdll::traceout {
namespace {

std::FILE *gOut = nullptr;  // where the trace goes, null when off
bool gOwnsFile = false;     // a file we opened (not standard error)

}  // namespace

bool outputOpen() { return gOut != nullptr; }

void closeOutput()
{
    if (gOwnsFile)
        std::fclose(gOut);
    gOut = nullptr;
    gOwnsFile = false;
}

void openOutput(const std::string &setting)
{
    if (setting == "1") {
        gOut = stderr;
        return;
    }
    // Appending, and not handed down to programs we might start ("N").
    gOut = std::fopen(setting.c_str(), "aN");
    gOwnsFile = gOut != nullptr;
}

void writeLine(const std::string &line)
{
    if (!gOut)
        return;
    std::fputs(line.c_str(), gOut);
    std::fflush(gOut);
}

// A file open here cannot be removed or renamed on Windows.
bool stillAt(const std::string &) { return true; }

std::tm utc(std::time_t seconds)
{
    std::tm t{};
    gmtime_s(&t, &seconds);
    return t;
}

}  // namespace rfdll::traceout
