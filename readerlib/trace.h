// The wire trace: off unless RFDLL_TRACE is set ("1" for standard error, or
// the path of a regular file to append to; a symbolic link, a FIFO or a
// device there leaves it off). One timestamped line per frame sent and per
// chunk received: the bytes in hex, then as printable ASCII ('.' for the
// rest). Safe to call from any thread; a line that cannot be written at once
// is dropped, so tracing never holds up a call.
#ifndef RFDLL_TRACE_H
#define RFDLL_TRACE_H

#include <cstdint>
#include <span>
#include <string>

namespace rfdll {

// Reads RFDLL_TRACE again and opens or closes the trace to match; a trace
// file that was removed or moved away since is made again.
void configureTrace();
// Neither ever fails its caller: a line that cannot be made or written is dropped.
void traceBytes(const std::string &port, const char *direction, std::span<const std::uint8_t> bytes) noexcept;
void traceNote(const std::string &port, const std::string &note) noexcept;

}  // namespace rfdll

#endif  // RFDLL_TRACE_H
