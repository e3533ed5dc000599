#include "usbnfc.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <termios.h>

namespace rfemu::usb {

namespace {

// Standard requests and descriptor types.
constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetFeature = 0x03;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kDeviceDescriptor = 0x01;
constexpr std::uint8_t kConfigDescriptor = 0x02;
constexpr std::uint8_t kStringDescriptor = 0x03;
constexpr std::uint8_t kInterfaceDescriptor = 0x04;
constexpr std::uint8_t kEndpointDescriptor = 0x05;
constexpr std::uint8_t kCcidDescriptor = 0x21;
// The CCID class's own requests (to the interface).
constexpr std::uint8_t kCcidAbort = 0x01;

constexpr std::uint8_t kToHost = 0x80;
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kStandard = 0x00;
constexpr std::uint8_t kClass = 0x20;

// The bulk and interrupt endpoints of each face.
constexpr std::uint8_t kAcrInterrupt = 0x81;
constexpr std::uint8_t kAcrOut = 0x02;
constexpr std::uint8_t kAcrIn = 0x82;
constexpr std::uint8_t kPn533Out = 0x04;
constexpr std::uint8_t kPn533In = 0x84;

// Status words of the reader's firmware.
constexpr std::uint8_t kSwOk[] = {0x90, 0x00};
constexpr std::uint8_t kSwFailed[] = {0x63, 0x00};
constexpr std::uint8_t kSwWrongLength[] = {0x67, 0x00};
constexpr std::uint8_t kSwNotSupported[] = {0x6A, 0x81};

void put16(std::vector<std::uint8_t> &out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t> &out, unsigned long value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

unsigned long get32(const std::uint8_t *p)
{
    return p[0] | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | static_cast<unsigned long>(p[3]) << 24;
}

std::string hex(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

// The class descriptor of a CCID interface: one slot, T=0 and T=1 at a
// fixed 4 MHz clock and 9600 bps, the reader taking care of voltage, clock,
// baud rate and parameters itself, short APDUs.
void putCcidDescriptor(std::vector<std::uint8_t> &out)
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

}  // namespace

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

Face::Face(const std::string &kind, const Options &options, const Log &log)
    : m_kind(kind), m_log(log), m_serial(options.usbSerial),
      m_chip(options, log, pn532::Bus::Usb, kind == "pn533" ? pn532::kIcPn533 : pn532::kIcPn532)
{
    if (kind == "acr122") {
        m_identity = {0x072F, 0x2200, 0x0207, "ACS", "ACR122U PICC Interface", 0x0B, 0x00, 0x00};
        m_endpoints = {{kAcrInterrupt, kInterrupt, 8, 10}, {kAcrOut, kBulk, 64, 0}, {kAcrIn, kBulk, 64, 0}};
    } else {
        m_identity = {0x04E6, 0x5591, 0x0100, "SCM Micro", "SCL3711-NFC&RW", 0xFF, 0xFF, 0xFF};
        m_endpoints = {{kPn533Out, kBulk, 64, 0}, {kPn533In, kBulk, 64, 0}};
    }
    for (const Endpoint &e : m_endpoints)
        if (e.address & kToHost)
            m_in.push_back({e.address, {}});

    // The configuration: one interface, its class descriptor (CCID), its
    // endpoints; bus-powered, 100 mA.
    m_config = {0x09, kConfigDescriptor, 0, 0, 0x01, 0x01, 0x00, 0x80, 50};
    m_config.insert(m_config.end(),
                    {0x09, kInterfaceDescriptor, 0x00, 0x00, std::uint8_t(m_endpoints.size()),
                     m_identity.interfaceClass, m_identity.interfaceSubClass, m_identity.interfaceProtocol, 0x00});
    if (kind == "acr122")
        putCcidDescriptor(m_config);
    for (const Endpoint &e : m_endpoints) {
        m_config.insert(m_config.end(), {0x07, kEndpointDescriptor, e.address, std::uint8_t(e.type)});
        put16(m_config, e.maxPacket);
        m_config.push_back(e.interval);
    }
    m_config[2] = static_cast<std::uint8_t>(m_config.size());
    m_config[3] = static_cast<std::uint8_t>(m_config.size() >> 8);
}

std::optional<std::vector<std::uint8_t>> Face::control(const Setup &setup, std::span<const std::uint8_t>)
{
    std::vector<std::uint8_t> out;
    const std::uint8_t type = setup.requestType & kTypeMask;
    const bool in = setup.requestType & kToHost;
    if (type == kStandard && in && setup.request == kGetDescriptor) {
        const std::uint8_t index = setup.value & 0xFF;
        switch (setup.value >> 8) {
        case kDeviceDescriptor:
            out = {18, kDeviceDescriptor};
            put16(out, 0x0200);                    // bcdUSB 2.0
            out.insert(out.end(), {0, 0, 0, 64});  // class in the interface; bMaxPacketSize0
            put16(out, m_identity.vendor);
            put16(out, m_identity.product);
            put16(out, m_identity.release);
            out.insert(out.end(), {1, 2, std::uint8_t(m_serial.empty() ? 0 : 3), 1});
            break;
        case kConfigDescriptor:
            if (index != 0)
                return std::nullopt;
            out = m_config;
            break;
        case kStringDescriptor: {
            std::string text;
            if (index == 0) {
                out = {4, kStringDescriptor, 0x09, 0x04};  // English (United States)
                break;
            }
            if (index == 1)
                text = m_identity.manufacturer;
            else if (index == 2)
                text = m_identity.productName;
            else if (index == 3 && !m_serial.empty())
                text = m_serial;
            else
                return std::nullopt;
            out = {std::uint8_t(2 + 2 * text.size()), kStringDescriptor};
            for (const char c : text)
                put16(out, static_cast<unsigned char>(c));
            break;
        }
        default:
            return std::nullopt;
        }
    } else if (type == kStandard && in && setup.request == kGetStatus) {
        out = {0, 0};
    } else if (type == kStandard && in && setup.request == kGetConfiguration) {
        out = {m_configuration};
    } else if (type == kStandard && !in && setup.request == kSetConfiguration) {
        m_configuration = setup.value & 0xFF;
    } else if (type == kStandard && !in && (setup.request == kClearFeature || setup.request == kSetFeature)) {
        // An endpoint's halt, the remote wake-up: nothing to do.
    } else if (type == kClass && !in && m_kind == "acr122" && setup.request == kCcidAbort) {
        m_log.say("ccid abort request");
    } else {
        return std::nullopt;
    }
    if (out.size() > setup.length)
        out.resize(setup.length);
    return out;
}

void Face::queue(std::uint8_t endpoint, Reply reply)
{
    for (Queue &q : m_in) {
        if (q.endpoint != endpoint)
            continue;
        const auto at = std::upper_bound(q.replies.begin(), q.replies.end(), reply.due,
                                         [](Clock::time_point due, const Reply &r) { return due < r.due; });
        q.replies.insert(at, std::move(reply));
    }
}

std::optional<Clock::time_point> Face::due(std::uint8_t endpoint) const
{
    for (const Queue &q : m_in)
        if (q.endpoint == endpoint && !q.replies.empty())
            return q.replies.front().due;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Face::take(std::uint8_t endpoint, std::size_t max)
{
    for (Queue &q : m_in) {
        if (q.endpoint != endpoint || q.replies.empty() || q.replies.front().due > Clock::now())
            continue;
        std::vector<std::uint8_t> &bytes = q.replies.front().bytes;
        if (bytes.size() <= max) {
            std::vector<std::uint8_t> out = std::move(bytes);
            q.replies.pop_front();
            return out;
        }
        std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(max));
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(max));
        return out;
    }
    return std::nullopt;
}

void Face::bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data)
{
    if (m_hungUp)
        return;
    if (m_kind == "pn533") {
        if (endpoint != kPn533Out)
            return;
        const termios line{};  // the chip takes frames, not a line, behind USB
        Answer answer = m_chip.take(data, line);
        if (answer.hangUp) {
            m_hungUp = true;
            return;
        }
        if (answer.cancel) {
            auto &replies = m_in.front().replies;
            const auto now = Clock::now();
            replies.erase(std::find_if(replies.begin(), replies.end(), [now](const Reply &r) { return r.due > now; }),
                          replies.end());
        }
        for (Reply &r : answer.replies)
            queue(kPn533In, std::move(r));
        return;
    }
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

void Face::ccidMessage(std::span<const std::uint8_t> message)
{
    using namespace ccid;
    const std::uint8_t type = message[0], slot = message[5], seq = message[6];
    const std::span<const std::uint8_t> data = message.subspan(kHeader);
    const auto now = Clock::now();
    // The kind of reply each message gets.
    std::uint8_t replyType = kSlotStatus;
    switch (type) {
    case kIccPowerOn:
    case kXfrBlock:
        replyType = kDataBlock;
        break;
    case kEscape:
        replyType = kEscapeReply;
        break;
    case kGetParameters:
    case kSetParameters:
    case kResetParameters:
        replyType = kParameters;
        break;
    default:
        break;
    }
    const auto reply = [&](std::uint8_t status, std::uint8_t error, std::span<const std::uint8_t> out = {},
                           Clock::time_point due = Clock::now(), std::uint8_t third = 0) {
        const std::uint8_t specific[] = {status, error, third};
        queue(kAcrIn, {due, ccid::message(replyType, slot, seq, specific, out)});
    };
    const std::uint8_t icc = m_iccActive ? kIccActive : kIccInactive;
    auto &replies = m_in[1].replies;  // the bulk IN endpoint's
    if (type == kAbort) {
        replies.erase(std::find_if(replies.begin(), replies.end(), [now](const Reply &r) { return r.due > now; }),
                      replies.end());
        m_log.say("ccid abort");
        reply(icc, 0);
        return;
    }
    if (slot != 0) {
        reply(kFailed | kNoIcc, kBadSlot);
        return;
    }
    // One message at a time: the slot is busy until its reply has gone.
    if (!replies.empty() && replies.back().due > now) {
        reply(kFailed | icc, kSlotBusy);
        return;
    }
    switch (type) {
    case kIccPowerOn: {
        m_iccActive = true;
        m_log.say("icc power on");
        const auto a = atr();
        reply(kIccActive, 0, a);
        return;
    }
    case kIccPowerOff:
        m_iccActive = false;
        m_log.say("icc power off");
        reply(kIccInactive, 0);
        return;
    case kGetSlotStatus:
        reply(icc, 0);
        return;
    case kGetParameters:
    case kSetParameters:
    case kResetParameters: {
        // T=0: Fi/Di 11, no inverse convention, guard time 0, WI 0A, clock
        // stop not allowed.
        static constexpr std::uint8_t t0[] = {0x11, 0x00, 0x00, 0x0A, 0x00};
        reply(icc, 0, t0, now, 0x00);
        return;
    }
    case kXfrBlock:
    case kEscape: {
        if (type == kXfrBlock && !m_iccActive) {
            reply(kFailed | kIccInactive, kIccMute);
            return;
        }
        auto answer = apdu(data);
        if (answer)
            reply(icc, 0, answer->second, answer->first);
        return;
    }
    default:
        m_log.say("ccid message " + hex(type) + " not supported");
        reply(kFailed | icc, kCommandNotSupported);
        return;
    }
}

std::optional<std::pair<Clock::time_point, std::vector<std::uint8_t>>> Face::apdu(std::span<const std::uint8_t> apdu)
{
    const auto now = Clock::now();
    const auto status = [now](std::span<const std::uint8_t> sw) {
        return std::make_pair(now, std::vector<std::uint8_t>(sw.begin(), sw.end()));
    };
    if (apdu.size() < 5 || apdu[0] != 0xFF) {
        m_log.say("apdu not for the reader");
        return status(kSwNotSupported);
    }
    const std::uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3], lc = apdu[4];
    const std::span<const std::uint8_t> body = apdu.subspan(5);
    if (ins == 0x00 && p1 == 0x00 && p2 == 0x00) {  // direct transmit: a frame's TFI and PD to the chip
        if (lc == 0 || body.size() != lc)
            return status(kSwWrongLength);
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
    if (ins == 0x00 && p1 == 0x48) {
        m_log.say("firmware query");
        const std::string fw = kAcr122Firmware;
        return std::make_pair(now, std::vector<std::uint8_t>(fw.begin(), fw.end()));
    }
    if (ins == 0x00 && p1 == 0x40) {  // LEDs and buzzer: P2 the LED states, T1 T2 repeat link
        if (lc != 4 || body.size() != 4)
            return status(kSwWrongLength);
        if (p2 & 0x04)
            m_leds = static_cast<std::uint8_t>((m_leds & ~0x01) | (p2 & 0x01));
        if (p2 & 0x08)
            m_leds = static_cast<std::uint8_t>((m_leds & ~0x02) | ((p2 >> 1) & 0x01) << 1);
        const unsigned t1 = body[0] * 100u, t2 = body[1] * 100u, times = body[2], link = body[3] & 0x03;
        std::string what =
            std::string("leds red ") + (m_leds & 1 ? "on" : "off") + ", green " + (m_leds & 2 ? "on" : "off");
        if (link && times)
            what += ", buzzer " + std::to_string((link & 1 ? t1 : 0) + (link & 2 ? t2 : 0)) + " ms x" +
                    std::to_string(times);
        m_log.say(what);
        const std::uint8_t sw[] = {0x90, m_leds};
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

}  // namespace rfemu::usb
