// The wire trace: off unless RFDLL_TRACE is set ("1" for standard error, or
// the path of a file to append to). One timestamped line of hex per frame
// sent and per chunk received.
#ifndef RFDLL_TRACE_H
#define RFDLL_TRACE_H

#include <cstdint>
#include <span>
#include <string>

namespace rfdll {

// Reads RFDLL_TRACE again and opens or closes the trace to match.
void configureTrace();
void traceBytes(const std::string &port, const char *direction, std::span<const std::uint8_t> bytes);
void traceNote(const std::string &port, const std::string &note);

}  // namespace rfdll

#endif  // RFDLL_TRACE_H
