// Serial line I/O for the reader library. What is the same on every
// platform (requests, replies, deadlines) is in exchange.cpp; the port I/O
// itself is in serialline_posix.cpp (termios and poll()) and
// serialline_win.cpp (COM ports and overlapped I/O).
#ifndef RFDLL_SERIALLINE_H
#define RFDLL_SERIALLINE_H

#include "frame.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rfdll {

using Clock = std::chrono::steady_clock;

// An open line: a file descriptor, or a Windows HANDLE.
using Line = std::intptr_t;
inline constexpr Line kNoLine = -1;

// What a path names: whether there is anything there, and which device it
// is, so that two names for one port are seen as one (id is empty when path
// names no serial device).
struct DeviceCheck {
    bool exists = false;
    std::string id;
    std::string why;  // with no id: why path is no port, where that needs saying
};
DeviceCheck checkDevice(const std::string &path);

enum class OpenError { None, NoPermission, Held, NotATerminal, Failed };

// Opens path as the reader's line, set to 115200 8N1, raw, no flow control,
// and takes it exclusively. A port that another program holds is left alone.
// Returns kNoLine, with the kind of failure in error and the reason in why,
// when it cannot.
Line openLine(const std::string &path, OpenError &error, std::string &why);

// Gives the port up. Safe on a line that has gone away.
void closeLine(Line line);

// Whether this process opened line: not so for a forked child's copy of its
// parent's, which is the parent's connection to ask over, not the child's.
bool openedHere(Line line);

// A line that is given up (closeLine) when its owner goes, unless it has
// been handed on (release) first.
class OwnedLine {
public:
    OwnedLine() = default;
    explicit OwnedLine(Line line) : m_line(line) {}
    ~OwnedLine() { closeLine(m_line); }
    OwnedLine(OwnedLine &&other) noexcept : m_line(other.release()) {}
    OwnedLine &operator=(OwnedLine &&other) noexcept
    {
        if (this != &other) {
            closeLine(m_line);
            m_line = other.release();
        }
        return *this;
    }
    OwnedLine(const OwnedLine &) = delete;
    OwnedLine &operator=(const OwnedLine &) = delete;

    Line get() const { return m_line; }
    Line release()
    {
        const Line line = m_line;
        m_line = kNoLine;
        return line;
    }
    void reset() { closeLine(release()); }

private:
    Line m_line = kNoLine;
};

// Drops whatever input is waiting on the line.
void dropInput(Line line);

// Milliseconds left until deadline, rounded up, at least 0.
int remainingMs(Clock::time_point deadline);

// For a line that another library opens again for itself (libnfc, for a
// PN532), on POSIX systems: shareLine lets the port out of exclusive mode,
// which would refuse that second open to all but root, and keeps the
// advisory lock; hungUp tells, without reading, whether the line has gone.
void shareLine(Line line);
bool hungUp(Line line);

// Another protocol asked on the line beside our request (the PN532 probe
// beside identify): its first bytes go out after the request, it sees every
// byte that comes, and it may send more.
class OtherProtocol {
public:
    virtual ~OtherProtocol() = default;
    virtual std::vector<std::uint8_t> opening() = 0;
    // Bytes off the line; returns what to send next, if anything.
    virtual std::vector<std::uint8_t> received(std::span<const std::uint8_t> bytes) = 0;
    // Whether a device that speaks it has answered in full.
    virtual bool answered() const = 0;
    // What the device there made of it, in words, where there is something to
    // say: "firmware 1.6", "it answered only in part".
    virtual std::string detail() const = 0;
    // Once answered: who the device said it is, to know it again by
    // ("IC 32, version 1.6, supports 07"); empty where it says nothing.
    virtual std::string version() const { return {}; }
};

// One request and the wait for its reply, on one line. Several of them can
// run side by side (see exchangeAll).
struct Exchange {
    // OtherAnswered: the other protocol (see alsoAsk) has its answer.
    enum class State { Sending, Waiting, Replied, OtherAnswered, Failed };

    Exchange(Line line, std::string port, std::uint16_t seq, std::uint8_t command,
             std::span<const std::uint8_t> payload = {});

    Line line;
    std::string port;  // for the trace
    std::uint16_t seq;
    std::uint8_t command;
    std::vector<std::uint8_t> request;
    std::size_t written = 0;
    rfproto::FrameParser parser;
    State state = State::Sending;
    std::int32_t error = 0;  // an RFDLL_E_* code once Failed
    rfproto::Frame reply;    // once Replied
    std::unique_ptr<OtherProtocol> other;
    std::vector<std::size_t> pieceEnds;  // where each piece of request ends (a frame, the other protocol's bytes)
    std::size_t tracedPieces = 0;
    // The line's earlier requests are not known (a port just opened, which a
    // closed connection may have used): any reply to another request is taken
    // for a late answer to one of them and skipped.
    bool earlierUnknown = false;

    bool finished() const { return state == State::Replied || state == State::OtherAnswered || state == State::Failed; }
    // Asks the other protocol too, from now on.
    void alsoAsk(std::unique_ptr<OtherProtocol> protocol);
    void fail(std::int32_t code);
    // Bytes off the line: the reply, noise, or late answers to earlier requests.
    void received(std::span<const std::uint8_t> bytes);
    void sent(std::size_t count);
    // The deadline has passed without a reply.
    void expire();
};

// Runs the exchanges until each has finished, done() says so, or the
// deadline passes; those left unfinished then fail with RFDLL_E_TIMEOUT, or
// with RFDLL_E_BAD_REPLY when what arrived was not a reply.
void exchangeAll(std::vector<Exchange> &exchanges, Clock::time_point deadline,
                 const std::function<bool(const std::vector<Exchange> &)> &done = {});

}  // namespace rfdll

#endif  // RFDLL_SERIALLINE_H
