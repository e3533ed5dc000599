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
      request(rfproto::encode(seq_, command_, payload)), pieceEnds{request.size()}
{}

namespace {

// More bytes to send after what the exchange has sent so far.
void sendMore(Exchange &x, std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    x.request.insert(x.request.end(), bytes.begin(), bytes.end());
    x.pieceEnds.push_back(x.request.size());
    if (x.state == Exchange::State::Waiting)
        x.state = Exchange::State::Sending;
}

}  // namespace

void Exchange::alsoAsk(std::unique_ptr<OtherProtocol> protocol)
{
    other = std::move(protocol);
    sendMore(*this, other->opening());
}

void Exchange::fail(std::int32_t code)
{
    state = State::Failed;
    error = code;
}

void Exchange::sent(std::size_t count)
{
    // Each piece in the trace as it starts to go out.
    while (tracedPieces < pieceEnds.size()) {
        const std::size_t begin = tracedPieces == 0 ? 0 : pieceEnds[tracedPieces - 1];
        if (begin >= written + count)
            break;
        traceBytes(port, "->", std::span(request).subspan(begin, pieceEnds[tracedPieces] - begin));
        ++tracedPieces;
    }
    written += count;
    if (written >= request.size() && state == State::Sending)
        state = State::Waiting;
}

void Exchange::received(std::span<const std::uint8_t> bytes)
{
    traceBytes(port, "<-", bytes);
    if (other) {
        std::vector<std::uint8_t> more = other->received(bytes);
        if (other->answered()) {
            state = State::OtherAnswered;
            return;
        }
        sendMore(*this, more);
    }
    parser.feed(bytes);
    while (auto frame = parser.next()) {
        const bool ours = frame->command == (command | rfproto::kReplyBit) && frame->seq == seq;
        if (isStaleReply(*frame, seq) || (earlierUnknown && !ours && (frame->command & rfproto::kReplyBit)))
            continue;  // the late answer to an earlier request
        if (!ours) {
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
