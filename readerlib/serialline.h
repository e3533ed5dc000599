// Serial line I/O for the reader library: plain termios and poll().
#ifndef RFDLL_SERIALLINE_H
#define RFDLL_SERIALLINE_H

#include "frame.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

namespace rfdll {

using Clock = std::chrono::steady_clock;

// Opens path as the reader's line: character devices that are terminals
// only, O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC. A port that another open file
// holds (an flock, or exclusive mode) is left alone. Once open, the port is
// taken exclusively and set to 115200 8N1, raw, no flow control.
// Returns the descriptor, or -errno (EBUSY when the port is held).
int openLine(const std::string &path);

// Gives up exclusive mode and closes. Safe on a line that has gone away.
void closeLine(int fd);

// Milliseconds left until deadline, rounded up, at least 0.
int remainingMs(Clock::time_point deadline);

// One request and the wait for its reply, on one line. Several of them can
// run side by side in one poll() loop (see exchangeAll).
struct Exchange {
    enum class State { Sending, Waiting, Replied, Failed };

    Exchange(int fd, std::string port, std::uint16_t seq, std::uint8_t command,
             std::span<const std::uint8_t> payload = {});

    int fd;
    std::string port;  // for the trace
    std::uint16_t seq;
    std::uint8_t command;
    std::vector<std::uint8_t> request;
    std::size_t written = 0;
    rfproto::FrameParser parser;
    State state = State::Sending;
    std::int32_t error = 0;  // an RFDLL_E_* code once Failed
    rfproto::Frame reply;    // once Replied

    bool finished() const { return state == State::Replied || state == State::Failed; }
};

// Runs the exchanges until each has finished, done() says so, or the
// deadline passes; those left unfinished then fail with RFDLL_E_TIMEOUT, or
// with RFDLL_E_BAD_REPLY when what arrived was not a reply.
void exchangeAll(std::vector<Exchange> &exchanges, Clock::time_point deadline,
                 const std::function<bool(const std::vector<Exchange> &)> &done = {});

}  // namespace rfdll

#endif  // RFDLL_SERIALLINE_H
