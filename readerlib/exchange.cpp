#include "rfdll.h"
#include "serialline.h"
#include "trace.h"

namespace rfdll {

namespace {

// A reply whose sequence number is one of those before this request's:
// what a reader that answered too late leaves on the line.
bool isStaleReply(const rfproto::Frame &frame, std::uint16_t seq)
{
    constexpr std::uint16_t kStaleWindow = 1024;
    const auto behind = static_cast<std::uint16_t>(seq - frame.seq);
    return (frame.command & rfproto::kReplyBit) && behind >= 1 && behind <= kStaleWindow;
}

}  // namespace

int remainingMs(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

Exchange::Exchange(Line line_, std::string port_, std::uint16_t seq_, std::uint8_t command_,
                   std::span<const std::uint8_t> payload)
    : line(line_), port(std::move(port_)), seq(seq_), command(command_),
      request(rfproto::encode(seq_, command_, payload))
{
}

void Exchange::fail(std::int32_t code)
{
    state = State::Failed;
    error = code;
}

void Exchange::sent(std::size_t count)
{
    if (written == 0)
        traceBytes(port, "->", request);
    written += count;
    if (written >= request.size())
        state = State::Waiting;
}

void Exchange::received(std::span<const std::uint8_t> bytes)
{
    traceBytes(port, "<-", bytes);
    parser.feed(bytes);
    while (auto frame = parser.next()) {
        if (isStaleReply(*frame, seq))
            continue;  // the late answer to an earlier request
        if (frame->command != (command | rfproto::kReplyBit) || frame->seq != seq) {
            fail(RFDLL_E_BAD_REPLY);  // an intact frame, but not the answer to this request
            return;
        }
        reply = std::move(*frame);
        state = State::Replied;
        return;
    }
}

void Exchange::expire()
{
    const bool gotSomething = parser.skippedBytes() || parser.rejectedFrames() || parser.buffered();
    fail(gotSomething ? RFDLL_E_BAD_REPLY : RFDLL_E_TIMEOUT);
}

}  // namespace rfdll
