/*
 * Asks one of our readers for the UID of the card in its field and turns the reply into a
 * CardAnswer, tracing every outcome under the line's path. readCard first drops pending input,
 * then runs a single Exchange through exchangeAll until the deadline, and only then checks the
 * reply's status byte and length before taking a UID.
 */
#include "card.h"

#include "codes.h"
#include "probe.h"
#include "rfdll.h"
#include "trace.h"

namespace rfdll {

bool announcesCard(const rfproto::Frame &reply)
{
    const auto &p = reply.payload;
    // The identify reply holds a status byte, then the identity, then a flag byte; the size test
    // makes sure that flag byte exists before kHasCard is tested in it.
    return p.size() > 1 + sizeof rfproto::kIdentity && (p[1 + sizeof rfproto::kIdentity] & rfproto::kHasCard);
}

std::string uidText(const std::vector<std::uint8_t> &uid)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : uid) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

CardAnswer readCard(Line line, const std::string &path, std::uint16_t seq, Clock::time_point deadline)
{
    const std::string what = "card";
    const int timeoutMs = remainingMs(deadline);  // what the reader had, for the trace
    dropInput(line);
    std::vector<Exchange> one;
    one.emplace_back(line, path, seq, rfproto::kCard);
    exchangeAll(one, deadline);
    const Exchange &x = one.front();
    CardAnswer answer;
    if (x.state == Exchange::State::Failed) {
        traceNote(path, what + ": " + failure(x.error, timeoutMs));
        answer.code = x.error;
        return answer;
    }
    const auto &p = x.reply.payload;
    // An OK reply must carry exactly 4 or 7 UID bytes after its status: an OK payload of 6 bytes,
    // for example, is a bad reply, while any other status may come with any length.
    if (p.empty() || (p[0] == rfproto::kOk && p.size() != 1 + 4 && p.size() != 1 + 7)) {
        traceNote(path, what + ": " + failure(RFDLL_E_BAD_REPLY, timeoutMs));
        answer.code = RFDLL_E_BAD_REPLY;
        return answer;
    }
    switch (p[0]) {
    case rfproto::kOk:
        answer.code = RFDLL_OK;
        answer.uid.assign(p.begin() + 1, p.end());
        traceNote(path, what + ": " + uidText(answer.uid));
        return answer;
    case rfproto::kUnknownCommand:
        answer.code = RFDLL_E_NOT_SUPPORTED;
        break;
    case rfproto::kNoCard:
        // No card still ends as RFDLL_E_REFUSED; only noCard tells it apart from a plain refusal.
        answer.noCard = true;
        [[fallthrough]];
    default:
        answer.code = RFDLL_E_REFUSED;
    }
    traceNote(path, what + ": " + statusName(p[0]) + ", " + codeName(answer.code));
    return answer;
}

}  // namespace rfdll
