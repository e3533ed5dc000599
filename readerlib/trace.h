// The wire trace: off unless the settings name where it goes (RFDLL_TRACE:
// "1" for standard error, or the path of a regular file to append to; trace
// in a configuration file: a file). A symbolic link, a FIFO or a device there
// leaves it off; a file past 1 MiB is moved to FILE.old at the next connect. One timestamped line per frame sent and
// per chunk received: the bytes in hex, then as printable ASCII ('.' for the rest). Safe to call from any thread; a
// line that cannot be written at once is dropped, so tracing never holds up a call.
#ifndef RFDLL_TRACE_H
#define RFDLL_TRACE_H

#include <cstdint>
#include <span>
#include <string>

namespace rfdll {

// Opens or closes the trace to match settings (a connect's, read afresh); a
// trace file that was removed or moved away since is made again. What the
// settings left out, and why, goes into the trace.
struct Settings;
void configureTrace(const Settings &settings);
// Neither ever fails its caller: a line that cannot be made or written is dropped.
void traceBytes(const std::string &port, const char *direction, std::span<const std::uint8_t> bytes) noexcept;
void traceNote(const std::string &port, const std::string &note) noexcept;

}  // namespace rfdll

#endif  // RFDLL_TRACE_H
