// The ACR122U's face: a CCID smart card reader interface whose firmware
// takes the chip's frames in pseudo-APDUs of class FF, and answers its own
// (firmware query, LEDs and buzzer, PICC parameter, the card's UID).
#include "usbfields.h"
#include "usbnfc.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <termios.h>

namespace rfemu::usb {

using namespace fields;

namespace {

constexpr std::uint8_t kCcidDescriptor = 0x21;

// Status words of the reader's firmware.
constexpr std::uint8_t kSwOk[] = {0x90, 0x00};
constexpr std::uint8_t kSwFailed[] = {0x63, 0x00};
constexpr std::uint8_t kSwWrongLength[] = {0x67, 0x00};
constexpr std::uint8_t kSwNotSupported[] = {0x6A, 0x81};

// The ATR of the reader's power-on: that of a contactless storage card as a
// PC/SC reader shows one (the historical bytes say "no card name").
std::vector<std::uint8_t> atr()
{
    std::vector<std::uint8_t> a{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                0x03, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < a.size(); ++i)
        tck ^= a[i];
    a.push_back(tck);
    return a;
}

std::vector<std::uint8_t> withStatus(std::span<const std::uint8_t> data, std::span<const std::uint8_t> sw)
{
    std::vector<std::uint8_t> out(data.begin(), data.end());
    out.insert(out.end(), sw.begin(), sw.end());
    return out;
}

// The kind of reply each message gets.
std::uint8_t replyType(std::uint8_t type)
{
    using namespace ccid;
    switch (type) {
    case kIccPowerOn:
    case kXfrBlock:
        return kDataBlock;
    case kEscape:
        return kEscapeReply;
    case kGetParameters:
    case kSetParameters:
    case kResetParameters:
        return kParameters;
    default:
        return kSlotStatus;
    }
}

// An answer due now: the bytes of sw.
std::pair<Clock::time_point, std::vector<std::uint8_t>> status(std::span<const std::uint8_t> sw)
{
    return std::make_pair(Clock::now(), std::vector<std::uint8_t>(sw.begin(), sw.end()));
}

}  // namespace

// The class descriptor of a CCID interface: one slot, T=0 and T=1 at a
// fixed 4 MHz clock and 9600 bps, the reader taking care of voltage, clock,
// baud rate and parameters itself, short APDUs.
void fields::putCcidDescriptor(std::vector<std::uint8_t> &out)
{
    const std::size_t start = out.size();
    out.insert(out.end(), {0x36, kCcidDescriptor});
    put16(out, 0x0110);                   // bcdCCID 1.10
    out.insert(out.end(), {0x00, 0x07});  // bMaxSlotIndex, bVoltageSupport (5 V, 3 V, 1.8 V)
    put32(out, 0x00000003);               // dwProtocols: T=0, T=1
    put32(out, 4000);                     // dwDefaultClock, kHz
    put32(out, 4000);                     // dwMaximumClock
    out.push_back(0x00);                  // bNumClockSupported
    put32(out, 9600);                     // dwDataRate
    put32(out, 9600);                     // dwMaxDataRate
    out.push_back(0x00);                  // bNumDataRatesSupported
    put32(out, 254);                      // dwMaxIFSD
    put32(out, 0);                        // dwSynchProtocols
    put32(out, 0);                        // dwMechanical
    put32(out, 0x000200BE);               // dwFeatures: automatic everything, short APDU level
    put32(out, ccid::kMaxMessage);        // dwMaxCCIDMessageLength
    out.insert(out.end(), {0xFF, 0xFF});  // bClassGetResponse, bClassEnvelope: echo
    put16(out, 0x0000);                   // wLcdLayout: none
    out.insert(out.end(), {0x00, 0x01});  // bPINSupport: none; bMaxCCIDBusySlots
    out[start] = static_cast<std::uint8_t>(out.size() - start);
}

namespace ccid {
std::vector<std::uint8_t> message(std::uint8_t type, std::uint8_t slot, std::uint8_t seq,
                                  std::span<const std::uint8_t> specific, std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> out{type};
    put32(out, data.size());
    out.push_back(slot);
    out.push_back(seq);
    for (std::size_t i = 0; i < 3; ++i)
        out.push_back(i < specific.size() ? specific[i] : 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
}  // namespace ccid

void Face::ccidOut(std::uint8_t endpoint, std::span<const std::uint8_t> data)
{
    if (endpoint != kAcrOut)
        return;
    // A message may come in several transfers; each is answered once whole.
    m_pending.insert(m_pending.end(), data.begin(), data.end());
    while (m_pending.size() >= ccid::kHeader && !m_hungUp) {
        const unsigned long length = get32(&m_pending[1]);
        if (length > ccid::kMaxMessage - ccid::kHeader) {
            const std::uint8_t specific[] = {ccid::kFailed | ccid::kIccInactive, ccid::kBadLength, 0};
            m_log.say("ccid message of " + std::to_string(length) + " bytes refused");
            queue(kAcrIn, {Clock::now(), ccid::message(ccid::kSlotStatus, m_pending[5], m_pending[6], specific)});
            m_pending.clear();
            return;
        }
        if (m_pending.size() < ccid::kHeader + length)
            return;
        const std::vector<std::uint8_t> message(
            m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(ccid::kHeader + length));
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(message.size()));
        ccidMessage(message);
    }
}

void Face::ccidReply(std::span<const std::uint8_t> message, std::uint8_t status, std::uint8_t error,
                     std::span<const std::uint8_t> data, Clock::time_point due, std::uint8_t third)
{
    const std::uint8_t specific[] = {status, error, third};
    queue(kAcrIn, {due, ccid::message(replyType(message[0]), message[5], message[6], specific, data)});
}

void Face::ccidMessage(std::span<const std::uint8_t> message)
{
    using namespace ccid;
    const std::uint8_t type = message[0], slot = message[5];
    const auto now = Clock::now();
    const std::uint8_t icc = m_iccActive ? kIccActive : kIccInactive;
    auto &replies = m_in[1].replies;  // the bulk IN endpoint's
    if (type == kAbort) {
        dropNotDue(replies, now);
        m_log.say("ccid abort");
        ccidReply(message, icc, 0);
        return;
    }
    if (slot != 0) {
        ccidReply(message, kFailed | kNoIcc, kBadSlot);
        return;
    }
    // One message at a time: the slot is busy until its reply has gone.
    if (!replies.empty() && replies.back().due > now) {
        ccidReply(message, kFailed | icc, kSlotBusy);
        return;
    }
    ccidCommand(message);
}

void Face::ccidCommand(std::span<const std::uint8_t> message)
{
    using namespace ccid;
    const std::uint8_t type = message[0];
    const std::uint8_t icc = m_iccActive ? kIccActive : kIccInactive;
    switch (type) {
    case kIccPowerOn:
        m_iccActive = true;
        m_log.say("icc power on");
        ccidReply(message, kIccActive, 0, atr());
        return;
    case kIccPowerOff:
        m_iccActive = false;
        m_log.say("icc power off");
        ccidReply(message, kIccInactive, 0);
        return;
    case kGetSlotStatus:
        ccidReply(message, icc, 0);
        return;
    case kGetParameters:
    case kSetParameters:
    case kResetParameters: {
        // T=0: Fi/Di 11, no inverse convention, guard time 0, WI 0A, clock
        // stop not allowed.
        static constexpr std::uint8_t t0[] = {0x11, 0x00, 0x00, 0x0A, 0x00};
        ccidReply(message, icc, 0, t0, Clock::now(), 0x00);
        return;
    }
    case kXfrBlock:
    case kEscape: {
        if (type == kXfrBlock && !m_iccActive) {
            ccidReply(message, kFailed | kIccInactive, kIccMute);
            return;
        }
        auto answer = apdu(message.subspan(kHeader));
        if (answer)
            ccidReply(message, icc, 0, answer->second, answer->first);
        return;
    }
    default:
        m_log.say("ccid message " + hex(type) + " not supported");
        ccidReply(message, kFailed | icc, kCommandNotSupported);
        return;
    }
}

std::optional<std::pair<Clock::time_point, std::vector<std::uint8_t>>> Face::apdu(std::span<const std::uint8_t> apdu)
{
    const auto now = Clock::now();
    if (apdu.size() < 5 || apdu[0] != 0xFF) {
        m_log.say("apdu not for the reader");
        return status(kSwNotSupported);
    }
    const std::uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3], lc = apdu[4];
    const std::span<const std::uint8_t> body = apdu.subspan(5);
    if (ins == 0x00 && p1 == 0x00 && p2 == 0x00) {  // direct transmit: a frame's TFI and PD to the chip
        if (lc == 0 || body.size() != lc)
            return status(kSwWrongLength);
        return directTransmit(body);
    }
    if (ins == 0x00 && p1 == 0x48) {
        m_log.say("firmware query");
        const std::string fw = kAcr122Firmware;
        return std::make_pair(now, std::vector<std::uint8_t>(fw.begin(), fw.end()));
    }
    if (ins == 0x00 && p1 == 0x40) {  // LEDs and buzzer: P2 the LED states, T1 T2 repeat link
        if (lc != 4 || body.size() != 4)
            return status(kSwWrongLength);
        const std::uint8_t sw[] = {0x90, ledsAndBuzzer(p2, body)};
        return status(sw);
    }
    if (ins == 0x00 && (p1 == 0x50 || p1 == 0x51)) {  // the PICC operating parameter: get, set (to P2)
        if (p1 == 0x51) {
            m_picc = p2;
            m_log.say("picc operating parameter " + hex(p2));
        }
        const std::uint8_t sw[] = {0x90, m_picc};
        return status(sw);
    }
    if (ins == 0xCA && p1 == 0x00) {  // the UID of the card in the field
        if (m_chip.card().empty())
            return status(kSwNotSupported);
        return std::make_pair(now, withStatus(m_chip.card(), kSwOk));
    }
    m_log.say("pseudo-apdu " + hex(ins) + " " + hex(p1) + " not supported");
    return status(kSwNotSupported);
}

std::optional<std::pair<Clock::time_point, std::vector<std::uint8_t>>>
Face::directTransmit(std::span<const std::uint8_t> body)
{
    const auto frame = pn532::encode(body);
    Answer answer = m_chip.take(frame, termios{});
    if (answer.hangUp) {
        m_hungUp = true;
        return std::nullopt;
    }
    pn532::FrameParser parser;
    for (const Reply &r : answer.replies) {
        parser.feed(r.bytes);
        while (const auto f = parser.next()) {
            if (f->kind == pn532::Frame::Ack || f->kind == pn532::Frame::Nack)
                continue;
            if (f->kind == pn532::Frame::BadChecksum || (f->data.size() == 1 && f->data[0] == pn532::kErrorTfi))
                return std::make_pair(r.due, std::vector<std::uint8_t>(std::begin(kSwFailed), std::end(kSwFailed)));
            return std::make_pair(r.due, withStatus(f->data, kSwOk));
        }
    }
    return std::nullopt;  // the chip said nothing the reader could pass on
}

std::uint8_t Face::ledsAndBuzzer(std::uint8_t p2, std::span<const std::uint8_t> body)
{
    if (p2 & 0x04)
        m_leds = static_cast<std::uint8_t>((m_leds & ~0x01) | (p2 & 0x01));
    if (p2 & 0x08)
        m_leds = static_cast<std::uint8_t>((m_leds & ~0x02) | ((p2 >> 1) & 0x01) << 1);
    const unsigned t1 = body[0] * 100u, t2 = body[1] * 100u, times = body[2], link = body[3] & 0x03;
    std::string what =
        std::string("leds red ") + (m_leds & 1 ? "on" : "off") + ", green " + (m_leds & 2 ? "on" : "off");
    if (link && times)
        what +=
            ", buzzer " + std::to_string((link & 1 ? t1 : 0) + (link & 2 ? t2 : 0)) + " ms x" + std::to_string(times);
    m_log.say(what);
    return m_leds;
}

}  // namespace rfemu::usb
