// A reader of our own protocol on a serial line.
#include "codes.h"
#include "identity.h"
#include "link.h"
#include "takeback.h"
#include "trace.h"

namespace rfdll {
namespace {

class ProtocolLink final : public Link {
public:
    // Who the reader is, noted now, to take it back by.
    ProtocolLink(OwnedLine line, std::string path, std::uint16_t seq)
        : m_line(std::move(line)), m_path(std::move(path)), m_seq(seq), m_identity(serialIdentity(m_path))
    {}

    Result command(std::uint8_t cmd, std::span<const std::uint8_t> payload, const std::string &what,
                   const Budget &budget) override
    {
        const int timeout = budget.timeoutMs;
        dropInput(m_line.get());  // what a late reply to an earlier request left behind
        std::vector<Exchange> one;
        one.emplace_back(m_line.get(), m_path, ++m_seq, cmd, payload);
        exchangeAll(one, budget.replyBy);
        const Exchange &x = one.front();
        if (x.state == Exchange::State::Failed) {
            traceNote(m_path, what + ": " + failure(x.error, timeout));
            return {x.error, x.error == RFDLL_E_IO, x.written == 0};
        }
        if (x.reply.payload.empty()) {
            traceNote(m_path, what + ": " + failure(RFDLL_E_BAD_REPLY, timeout));
            return {RFDLL_E_BAD_REPLY, false};
        }
        const std::uint8_t status = x.reply.payload[0];
        const std::int32_t result = status == rfproto::kOk ? RFDLL_OK : RFDLL_E_REFUSED;
        traceNote(m_path,
                  what + ": " + statusName(status) + (result == RFDLL_OK ? "" : std::string(", ") + codeName(result)));
        return {result, false};
    }

    std::optional<KnownLine> probeLine() override
    {
        if (m_line.get() == kNoLine)
            return std::nullopt;
        return KnownLine{m_line.get(), ++m_seq};
    }

    Line heldLine() const override { return m_line.get(); }

    // Identify on the reader found again has the call's own reply window.
    Back takeBack(Budget &budget, const std::function<bool(const std::string &)> &ours) override
    {
        TakeBack back = takeBackLine(m_identity, m_seq, budget.replyBy, ours);
        if (back.line.get() == kNoLine)
            return {false, {}, {}, back.why};
        m_line = std::move(back.line);
        m_path = back.path;
        m_seq = back.seq;
        return {true, back.device, back.path, {}};
    }

    // closeLine keeps to the forked child's rule itself: a child's copy
    // closes only its descriptor.
    void letGo() noexcept override { m_line.reset(); }

private:
    OwnedLine m_line;
    std::string m_path;
    std::uint16_t m_seq;
    const ReaderIdentity m_identity;
};

}  // namespace

std::unique_ptr<Link> protocolLink(OwnedLine line, std::string path, std::uint16_t seq)
{
    return std::make_unique<ProtocolLink>(std::move(line), std::move(path), seq);
}

}  // namespace rfdll
