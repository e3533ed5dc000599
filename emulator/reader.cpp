/*
 * Turns the host's bytes into replies: take feeds them to the frame parser, and each complete
 * request goes to handle. handle draws a fault, lets run work out the status and data, then
 * encodes the reply, bends it as the fault asks, logs it and queues it with its due time. The only
 * state carried between requests is the parser's buffer and whether power was last switched on.
 */
#include "reader.h"

#include <chrono>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace rfemu {

// The line settings are ignored: unlike the PN532 chip, this reader takes bytes at any speed or
// framing.
Answer Reader::take(std::span<const std::uint8_t> bytes, const termios &)
{
    Answer answer;
    m_parser.feed(bytes);
    while (auto frame = m_parser.next()) {
        // After a hang-up, any later frames in this chunk are not handled.
        if (!handle(*frame, answer))
            break;
    }
    return answer;
}

Reader::Outcome Reader::run(const rfproto::Frame &request) const
{
    Outcome o;
    switch (request.command) {
    case rfproto::kIdentify:
        o.what = "identify";
        o.data.assign(std::begin(rfproto::kIdentity), std::end(rfproto::kIdentity));
        // With a card, identify answers the identity bytes followed by kHasCard.
        if (!m_card.empty())
            o.data.push_back(rfproto::kHasCard);  // a reader with a card in its field has the card command
        break;
    case rfproto::kCard:
        if (m_card.empty()) {
            o.what = "unknown command " + std::to_string(request.command);
            o.status = rfproto::kUnknownCommand;
            break;
        }
        o.what = "card";
        o.data = m_card;
        break;
    case rfproto::kPowerOn:
    case rfproto::kPowerOff:
        o.what = request.command == rfproto::kPowerOn ? "power on" : "power off";
        break;
    case rfproto::kBeep:
        if (request.payload.size() != 1 || request.payload[0] == 0) {
            o.what = "beep with a bad count";
            o.status = rfproto::kBadArgument;
        } else {
            o.what = request.payload[0] == 1 ? "beep" : "beep " + std::to_string(request.payload[0]);
        }
        break;
    default:
        o.what = "unknown command " + std::to_string(request.command);
        o.status = rfproto::kUnknownCommand;
    }
    return o;
}

bool Reader::handle(const rfproto::Frame &request, Answer &answer)
{
    const bool power = request.command == rfproto::kPowerOn || request.command == rfproto::kPowerOff;
    // Whether this is power on or off goes to the fault draw, as the chip passes its rf field
    // command.
    const Fault fault = m_faults.next(power);
    if (fault == Fault::HangUp) {
        answer.hangUp = true;
        return false;
    }

    auto [what, status, data] = run(request);
    // A refusal replaces run's status and leaves m_poweredOn as it was.
    if (fault == Fault::Refuse) {
        status = rfproto::kRefused;
        what += " refused";
    } else if (status == rfproto::kOk && power) {
        const bool on = request.command == rfproto::kPowerOn;
        if (on == m_poweredOn)
            what += on ? " (was on)" : " (was off)";
        m_poweredOn = on;
    }

    // The status leads the data, e.g. kOk and then the UID for the card command.
    data.insert(data.begin(), status);
    std::vector<std::uint8_t> reply = rfproto::encode(request.seq, request.command | rfproto::kReplyBit, data);
    int delay = 0;
    switch (fault) {
    case Fault::Silent:
        m_log.say(what + " (no reply)");
        // The request has still taken effect, including any power change; true lets the frames
        // after it be handled.
        return true;
    case Fault::Garbage:
        reply = m_faults.garbage(1, 16);
        what += " (garbage reply)";
        break;
    case Fault::BadCrc:
        reply.back() ^= 0x5A;
        what += " (bad CRC)";
        break;
    case Fault::Late:
        delay = m_faults.lateMs();
        what += " (late reply)";
        break;
    default:
        break;
    }
    m_log.say(what);
    // A delay of 0 makes the reply due at once; Line sends replies in order of due time.
    answer.replies.push_back({Clock::now() + std::chrono::milliseconds(delay), std::move(reply)});
    return true;
}

}  // namespace rfemu
