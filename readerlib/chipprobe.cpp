/*
 * Recognises a PN532 on a line through a fixed exchange. opening gives the wake-up bytes followed
 * by a SAMConfiguration frame in normal mode; received feeds each lot of bytes from the line to
 * the frame parser and moves through ACK then reply for SAMConfiguration, then ACK then reply for
 * GetFirmwareVersion, which it hands back to send only once the first reply is right. Any frame
 * out of turn settles the probe as Wrong with a reason; Done keeps the four firmware bytes that
 * detail and version put into words.
 */
#include "chipprobe.h"

#include <algorithm>
#include <cstdio>

namespace rfdll {

using namespace rfproto::pn532;

std::vector<std::uint8_t> ChipProbe::opening()
{
    std::vector<std::uint8_t> bytes(std::begin(kWakeUp), std::end(kWakeUp));
    const std::uint8_t normal = kSamNormal;
    const std::vector<std::uint8_t> sam = command(kSamConfiguration, std::span(&normal, 1));
    bytes.insert(bytes.end(), sam.begin(), sam.end());
    return bytes;
}

void ChipProbe::wrong(std::string why)
{
    m_step = Step::Wrong;
    m_wrong = "its answer to the PN532 probe was not a PN532's (" + why + ")";
}

std::vector<std::uint8_t> ChipProbe::received(std::span<const std::uint8_t> bytes)
{
    std::vector<std::uint8_t> next;
    // Once settled, later bytes are ignored and nothing more is sent.
    if (m_step == Step::Done || m_step == Step::Wrong)
        return next;
    m_parser.feed(bytes);
    const auto isReplyTo = [](const Frame &f, std::uint8_t code) {
        // A reply frame carries the chip-to-host direction byte, then the code of the command it
        // answers plus one.
        return f.kind == Frame::Data && f.data.size() >= 2 && f.data[0] == kChipToHost && f.data[1] == code + 1;
    };
    // Takes every complete frame the parser holds, so one read holding several frames can advance
    // several steps; on Done or Wrong it stops and leaves any later frames unread.
    while (m_step != Step::Done && m_step != Step::Wrong) {
        const std::optional<Frame> frame = m_parser.next();
        if (!frame)
            break;
        switch (m_step) {
        case Step::SamAck:
        case Step::FirmwareAck:
            if (frame->kind != Frame::Ack) {
                wrong("no ACK");
                break;
            }
            m_step = m_step == Step::SamAck ? Step::SamReply : Step::FirmwareReply;
            break;
        case Step::SamReply:
            if (!isReplyTo(*frame, kSamConfiguration) || frame->data.size() != 2) {
                wrong("a wrong reply to SAMConfiguration");
                break;
            }
            // next is handed back only when the loop ends, for the caller to send on the line.
            next = command(kGetFirmwareVersion);
            m_step = Step::FirmwareAck;
            break;
        case Step::FirmwareReply:
            // The reply must be exactly the direction byte, the code and the four firmware bytes,
            // so data[2] is the IC and the copy fills m_firmware from it.
            if (!isReplyTo(*frame, kGetFirmwareVersion) || frame->data.size() != 2 + m_firmware.size()) {
                wrong("a wrong reply to GetFirmwareVersion");
                break;
            }
            if (frame->data[2] != kIcPn532) {
                char ic[8];
                std::snprintf(ic, sizeof ic, "%02X", frame->data[2]);
                wrong(std::string("IC ") + ic + ", not a PN532");
                break;
            }
            std::copy(frame->data.begin() + 2, frame->data.end(), m_firmware.begin());
            m_step = Step::Done;
            break;
        default:
            break;
        }
    }
    return next;
}

std::string ChipProbe::detail() const
{
    switch (m_step) {
    case Step::Done:
        return "firmware " + std::to_string(m_firmware[1]) + "." + std::to_string(m_firmware[2]);
    case Step::Wrong:
        return m_wrong;
    case Step::SamAck:
        // Still at the first step: no frame has been taken, so there is nothing to say.
        return {};
    default:
        return "it answered the PN532 probe only in part";
    }
}

std::string ChipProbe::version() const
{
    if (m_step != Step::Done)
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "IC %02X, version %u.%u, supports %02X", m_firmware[0], m_firmware[1],
                  m_firmware[2], m_firmware[3]);
    return text;
}

std::unique_ptr<OtherProtocol> chipProbe() { return std::make_unique<ChipProbe>(); }

}  // namespace rfdll
