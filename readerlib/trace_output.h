// Where the trace goes, by platform (trace_posix.cpp, trace_win.cpp): all
// called with the trace's lock held.
#ifndef RFDLL_TRACE_OUTPUT_H
#define RFDLL_TRACE_OUTPUT_H

#include <ctime>
#include <string>

namespace rfdll::traceout {

bool outputOpen();
void closeOutput();
// Opens the RFDLL_TRACE setting's output ("1" for standard error, or a
// file's path); leaves the trace off where it cannot.
void openOutput(const std::string &setting);
// Whether the output is still the file at setting's path.
bool stillAt(const std::string &setting);
// Writes one line, at once or not at all.
void writeLine(const std::string &line);
std::tm utc(std::time_t seconds);

}  // namespace rfdll::traceout

#endif  // RFDLL_TRACE_OUTPUT_H
