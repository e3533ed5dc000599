#include "pn532.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace rfemu::pn532 {

namespace {

std::string hex(unsigned value, int digits = 2)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value & 0xFFFFu);
    return text;
}

// A command's name for the log of a fault that answers it without running it.
std::string commandName(std::uint8_t command, std::span<const std::uint8_t> in)
{
    switch (command) {
    case kDiagnose:
        return in.empty() || in[0] != 0x00 ? "diagnose" : "line test";
    case kGetFirmwareVersion:
        return "firmware version";
    case kSetParameters:
        return "set parameters";
    case kSamConfiguration:
        return "sam configuration";
    case kPowerDown:
        return "power down";
    case kRfConfiguration:
        return "rf configuration";
    default:
        return "command " + hex(command);
    }
}

// InListPassiveTarget: the targets in the field at the baud rate and
// modulation asked for. The one card there can be is an ISO 14443A card
// with the UID of --card (ATQA 00 04 and SAK 08 with a 4-byte UID, ATQA
// 00 44 and SAK 00 with a 7-byte one, as the common memory cards of each
// size answer); once it is selected, a poll finds it again, as after a
// wake-up.
std::pair<std::string, std::vector<std::uint8_t>> listPassiveTargets(std::span<const std::uint8_t> in,
                                                                     const std::vector<std::uint8_t> &card)
{
    static const char *const kinds[] = {"106 kbps type A", "212 kbps FeliCa", "424 kbps FeliCa", "106 kbps type B",
                                        "106 kbps Jewel"};
    const std::string what = std::string("in list passive target ") + kinds[in[1]];
    const std::span<const std::uint8_t> wanted = in.subspan(2);  // a UID to select, for type A
    const bool found = in[1] == 0x00 && !card.empty() &&
                       (wanted.empty() || std::equal(wanted.begin(), wanted.end(), card.begin(), card.end()));
    if (!found)
        return {what + ": no target", {0x00}};
    std::string uid;
    for (const std::uint8_t b : card)
        uid += hex(b).substr(2);
    // NbTg, Tg, SENS_RES (ATQA), SEL_RES (SAK), NFCIDLength, NFCID1.
    std::vector<std::uint8_t> reply{0x01,
                                    0x01,
                                    0x00,
                                    std::uint8_t(card.size() == 4 ? 0x04 : 0x44),
                                    std::uint8_t(card.size() == 4 ? 0x08 : 0x00),
                                    std::uint8_t(card.size())};
    reply.insert(reply.end(), card.begin(), card.end());
    return {what + ": card " + uid, reply};
}

}  // namespace

Answer Chip::take(std::span<const std::uint8_t> bytes, const termios &line)
{
    Answer answer;
    // At another speed or framing, the chip's UART would make nothing of it.
    if (m_bus == Bus::Hsu &&
        (cfgetospeed(&line) != B115200 || (line.c_cflag & CSIZE) != CS8 || (line.c_cflag & PARENB))) {
        m_log.say("line not at 115200 8N1: " + std::to_string(bytes.size()) + " bytes lost");
        return answer;
    }
    std::vector<std::uint8_t> rest(bytes.begin(), bytes.end());
    while (!rest.empty() && !answer.hangUp) {
        if (!m_awake && m_bus == Bus::Usb) {
            m_awake = true;
            m_log.say("wake up");
        }
        if (!m_awake) {
            const auto wake = std::find(rest.begin(), rest.end(), std::uint8_t(0x55));
            if (wake == rest.end()) {
                m_log.say("asleep: " + std::to_string(rest.size()) + " bytes ignored");
                break;
            }
            m_awake = true;
            m_log.say("wake up");
            rest.erase(rest.begin(), wake + 1);
        }
        m_parser.feed(rest);
        rest.clear();
        while (m_awake && !answer.hangUp) {
            const auto frame = m_parser.next();
            if (!frame)
                break;
            handle(*frame, answer);
        }
        // Bytes after a PowerDown meet a sleeping chip.
        if (!m_awake)
            rest = m_parser.takeRest();
    }
    return answer;
}

void Chip::control(const Frame &frame, Answer &answer)
{
    const auto now = Clock::now();
    switch (frame.kind) {
    case Frame::Ack:
        // The host aborts the command under way.
        if (m_replyDue > now) {
            answer.cancel = true;
            m_replyDue = now;
            m_log.say("abort (reply dropped)");
        } else {
            m_log.say("abort");
        }
        return;
    case Frame::Nack:
        if (m_lastReply.empty()) {
            m_log.say("nack (nothing to send again)");
        } else {
            m_log.say("nack (reply sent again)");
            answer.replies.push_back({std::max(now, m_replyDue), m_lastReply});
        }
        return;
    case Frame::BadChecksum:
        m_log.say("frame with a bad checksum ignored");
        return;
    case Frame::Data:
        return;
    }
}

void Chip::handle(const Frame &frame, Answer &answer)
{
    const auto now = Clock::now();
    if (frame.kind != Frame::Data) {
        control(frame, answer);
        return;
    }
    if (frame.data[0] != kHostToChip) {
        m_log.say("frame with TFI " + hex(frame.data[0]) + " ignored");
        return;
    }
    if (frame.data.size() < 2) {
        m_log.say("frame without a command ignored");
        return;
    }
    const std::uint8_t command = frame.data[1];
    const std::span<const std::uint8_t> in(frame.data.data() + 2, frame.data.size() - 2);
    const bool rfField = command == kRfConfiguration && !in.empty() && in[0] == 0x01;
    Fault fault = m_faults.next(rfField);
    // --powerdown-status is how this chip answers PowerDown, whatever faults
    // the other commands get.
    if (command == kPowerDown && m_options.powerDownStatus > 0 && fault != Fault::HangUp)
        fault = Fault::None;
    if (fault == Fault::HangUp) {
        answer.hangUp = true;
        return;
    }

    Outcome outcome;
    if (fault == Fault::ErrorFrame) {
        outcome = {commandName(command, in) + " (error frame)", {}, true};
    } else if (fault == Fault::Refuse) {
        // The field stays as it was; the chip answers with its error frame.
        outcome.what = std::string(in.size() > 1 && (in[1] & 1) ? "rf field on" : "rf field off") + " refused";
        outcome.error = true;
    } else {
        outcome = run(command, in);
    }
    reply(command, fault, outcome, now, answer);
}

void Chip::reply(std::uint8_t command, Fault fault, Outcome &outcome, Clock::time_point now, Answer &answer)
{
    std::vector<std::uint8_t> reply;
    if (outcome.error) {
        reply.assign(std::begin(kError), std::end(kError));
    } else {
        outcome.reply.insert(outcome.reply.begin(), {kChipToHost, static_cast<std::uint8_t>(command + 1)});
        reply = encode(outcome.reply);
    }
    bool ack = true;
    auto due = now;
    switch (fault) {
    case Fault::Silent:
        m_log.say(outcome.what + " (no reply)");
        return;
    case Fault::Garbage:
        ack = false;
        reply = m_faults.garbage(8, 24);
        outcome.what += " (garbage reply)";
        break;
    case Fault::BadCrc:
        reply[reply.size() - 2] ^= 0x5A;  // the DCS
        outcome.what += " (bad checksum)";
        break;
    case Fault::NoAck:
        ack = false;
        outcome.what += " (no ACK)";
        break;
    case Fault::Late:
        due = now + std::chrono::milliseconds(m_faults.lateMs());
        outcome.what += " (late reply)";
        break;
    default:
        break;
    }
    if (fault == Fault::Trickle) {
        // The ACK and the reply, one byte at a time.
        outcome.what += " (trickled)";
        std::vector<std::uint8_t> all(std::begin(kAck), std::end(kAck));
        all.insert(all.end(), reply.begin(), reply.end());
        const std::chrono::milliseconds step(m_options.trickleMs);
        for (std::size_t i = 0; i < all.size(); ++i)
            answer.replies.push_back({now + step * static_cast<int>(i + 1), {all[i]}});
        ack = false;
        due = now + step * static_cast<int>(all.size());
    } else {
        answer.replies.push_back({due, reply});
    }
    m_log.say(outcome.what);
    if (ack)
        answer.replies.insert(answer.replies.begin(), {now, {std::begin(kAck), std::end(kAck)}});
    m_lastReply = std::move(reply);
    m_replyDue = due;
}

Chip::Outcome Chip::run(std::uint8_t command, std::span<const std::uint8_t> in)
{
    switch (command) {
    case kDiagnose:
        return diagnose(in);
    case kGetFirmwareVersion:
        if (!in.empty())
            return bad("firmware version");
        return {"firmware version", {m_ic, m_options.firmwareVersion, m_options.firmwareRevision, kSupports}};
    case kGetGeneralStatus:
        if (!in.empty())
            return bad("general status");
        // No error, no external field, no target, no SAM.
        return {"general status", {0x00, 0x00, 0x00, 0x00}};
    case kReadRegister:
        return readRegister(in);
    case kWriteRegister:
        return writeRegister(in);
    case kSetParameters:
        if (in.size() != 1)
            return bad("set parameters");
        m_parameters = in[0];
        return {"set parameters " + hex(in[0])};
    case kSamConfiguration: {
        static const char *const modes[] = {"normal", "virtual card", "wired card", "dual card"};
        if (in.empty() || in.size() > 3 || in[0] < 1 || in[0] > 4 || (in[0] == 2 && in.size() < 2))
            return bad("sam configuration");
        return {std::string("sam configuration ") + modes[in[0] - 1]};
    }
    case kPowerDown:
        return powerDown(in);
    case kRfConfiguration:
        return rfConfiguration(in);
    default:
        return target(command, in);
    }
}

Chip::Outcome Chip::diagnose(std::span<const std::uint8_t> in)
{
    if (in.empty())
        return bad("diagnose");
    switch (in[0]) {
    case 0x00:  // the communication line test: the data comes back
        return {"line test", {in.begin(), in.end()}};
    case 0x01:
        return {"rom test", {0x00}};
    case 0x02:
        return {"ram test", {0x00}};
    case 0x06:
        return in.size() == 2 ? Outcome{"antenna test", {0x00}} : bad("antenna test");
    default:  // the tests that need a card
        return {"diagnose " + hex(in[0]) + " not supported", {}, true};
    }
}

Chip::Outcome Chip::readRegister(std::span<const std::uint8_t> in)
{
    if (in.empty() || in.size() % 2)
        return bad("read register");
    Outcome o{"read register"};
    for (std::size_t i = 0; i < in.size(); i += 2) {
        const unsigned address = unsigned(in[i]) << 8 | in[i + 1];
        o.what += ' ' + hex(address, 4);
        o.reply.push_back(m_registers[address]);
    }
    if (m_ic == kIcPn533)
        o.reply.insert(o.reply.begin(), kStatusOk);  // a PN533 puts its status first
    return o;
}

Chip::Outcome Chip::writeRegister(std::span<const std::uint8_t> in)
{
    if (in.empty() || in.size() % 3)
        return bad("write register");
    Outcome o{"write register"};
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const unsigned address = unsigned(in[i]) << 8 | in[i + 1];
        o.what += ' ' + hex(address, 4) + '=' + hex(in[i + 2]);
        m_registers[address] = in[i + 2];
    }
    if (m_ic == kIcPn533)
        o.reply.push_back(kStatusOk);
    return o;
}

Chip::Outcome Chip::powerDown(std::span<const std::uint8_t> in)
{
    if (in.empty() || in.size() > 2)
        return bad("power down");
    // Asleep once this is answered, the field off; a status other than 0
    // (--powerdown-status) says it did not go to sleep.
    const std::uint8_t status = m_options.powerDownStatus > 0 ? std::uint8_t(m_options.powerDownStatus) : 0;
    if (status)
        return {"power down (status " + hex(status) + ")", {status}};
    m_awake = false;
    m_field = false;
    return {"power down", {0x00}};
}

// The commands to a target in the field, and any other.
Chip::Outcome Chip::target(std::uint8_t command, std::span<const std::uint8_t> in)
{
    switch (command) {
    case kInListPassiveTarget: {
        if (in.size() < 2 || in[0] < 1 || in[0] > 2 || in[1] > 4)
            return bad("in list passive target");
        auto [what, reply] = listPassiveTargets(in, m_options.card);
        return {what, reply};
    }
    case kInCommunicateThru:
        // Raw frames to a card, or none (to hear a card that talks first):
        // no card answers, the card of --card neither (it plays no memory),
        // so the chip's timer runs out.
        return {"in communicate thru: no answer", {kStatusTimeout}};
    case kInDeselect:
    case kInRelease: {
        const char *name = command == kInDeselect ? "in deselect" : "in release";
        if (in.size() != 1)
            return bad(name);
        return {name, {kStatusOk}};
    }
    default:
        return {"unknown command " + hex(command), {}, true};
    }
}

Chip::Outcome Chip::rfConfiguration(std::span<const std::uint8_t> in)
{
    if (in.empty())
        return {"rf configuration with bad parameters", {}, true};
    const std::uint8_t item = in[0];
    const std::size_t size = in.size() - 1;
    // The items and the length of each one's data.
    std::string name;
    std::size_t expected = 0;
    switch (item) {
    case 0x01: {
        if (size != 1)
            return {"rf field with bad parameters", {}, true};
        const bool on = in[1] & 0x01;
        std::string what = on ? "rf field on" : "rf field off";
        if (on == m_field)
            what += on ? " (was on)" : " (was off)";
        m_field = on;
        return {what};
    }
    case 0x02:
        name = "rf timings";
        expected = 3;
        break;
    case 0x04:
        name = "rf retries com";
        expected = 1;
        break;
    case 0x05:
        name = "rf retries";
        expected = 3;
        break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D: {
        static constexpr std::size_t sizes[] = {11, 8, 3, 9};
        name = "rf analog settings " + hex(item);
        expected = sizes[item - 0x0A];
        break;
    }
    default:
        return {"rf configuration item " + hex(item) + " not supported", {}, true};
    }
    if (size != expected)
        return {name + " with bad parameters", {}, true};
    return {name};
}

}  // namespace rfemu::pn532
