// What the faces of the virtual USB readers share: their descriptors, the
// standard requests on endpoint 0, and the transfers waiting on their IN
// endpoints. The ACR122U's CCID face is in acr122.cpp, the PN533's bulk
// framing in pn533.cpp.
#include "usbfields.h"
#include "usbnfc.h"

#include <algorithm>
#include <string>

namespace rfemu::usb {

using namespace fields;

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
// The CCID class's own requests (to the interface).
constexpr std::uint8_t kCcidAbort = 0x01;

// Bit 7 marks the IN direction both in bmRequestType and in an endpoint's address.
constexpr std::uint8_t kToHost = 0x80;
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kStandard = 0x00;
constexpr std::uint8_t kClass = 0x20;

}  // namespace

// Only "pn533" builds a PN533 chip; every other kind builds a PN532.
Face::Face(const std::string &kind, const Options &options, const Log &log)
    : m_kind(kind), m_log(log), m_serial(options.usbSerial),
      m_chip(options, log, pn532::Bus::Usb, kind == "pn533" ? pn532::kIcPn533 : pn532::kIcPn532)
{
    if (kind == "acr122") {
        m_identity = {0x072F, 0x2200, 0x0207, "ACS", "ACR122U PICC Interface", 0x0B, 0x00, 0x00};
        m_endpoints = {{kAcrInterrupt, kInterrupt, 8, 10}, {kAcrOut, kBulk, 64, 0}, {kAcrIn, kBulk, 64, 0}};
    } else {
        // Any kind other than "acr122" gets the PN533 stick's identity and endpoints.
        m_identity = {0x04E6, 0x5591, 0x0100, "SCM Micro", "SCL3711-NFC&RW", 0xFF, 0xFF, 0xFF};
        m_endpoints = {{kPn533Out, kBulk, 64, 0}, {kPn533In, kBulk, 64, 0}};
    }
    // m_in has one queue per IN endpoint, in the order of m_endpoints: for acr122 that is 0x81
    // then 0x82, so m_in[1] is the bulk IN that the CCID code uses; for pn533 it is only 0x84,
    // which pn533Out reaches as m_in.front().
    for (const Endpoint &e : m_endpoints)
        if (e.address & kToHost)
            m_in.push_back({e.address, {}});

    // The configuration: one interface, its class descriptor (CCID), its
    // endpoints; bus-powered, 100 mA.
    m_config = {0x09, kConfigDescriptor, 0, 0, 0x01, 0x01, 0x00, 0x80, 50};
    // bNumEndpoints comes from m_endpoints: 3 for acr122, 2 for pn533.
    m_config.insert(m_config.end(),
                    {0x09, kInterfaceDescriptor, 0x00, 0x00, std::uint8_t(m_endpoints.size()),
                     m_identity.interfaceClass, m_identity.interfaceSubClass, m_identity.interfaceProtocol, 0x00});
    // The CCID class descriptor has to sit between the interface descriptor and its endpoint
    // descriptors.
    if (kind == "acr122")
        putCcidDescriptor(m_config);
    for (const Endpoint &e : m_endpoints) {
        // bmAttributes is the EndpointType value: 2 for bulk, 3 for interrupt.
        m_config.insert(m_config.end(), {0x07, kEndpointDescriptor, e.address, std::uint8_t(e.type)});
        put16(m_config, e.maxPacket);
        m_config.push_back(e.interval);
    }
    // wTotalLength can only be set once everything is appended. For acr122 it is 9 + 9 + 54 + 3 ×
    // 7 = 93; for pn533 it is 9 + 9 + 2 × 7 = 32.
    m_config[2] = static_cast<std::uint8_t>(m_config.size());
    m_config[3] = static_cast<std::uint8_t>(m_config.size() >> 8);
}

std::optional<std::vector<std::uint8_t>> Face::descriptor(const Setup &setup) const
{
    std::vector<std::uint8_t> out;
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    const std::uint8_t index = setup.value & 0xFF;
    switch (setup.value >> 8) {
    case kDeviceDescriptor:
        out = {18, kDeviceDescriptor};
        put16(out, 0x0200);                    // bcdUSB 2.0
        out.insert(out.end(), {0, 0, 0, 64});  // class in the interface; bMaxPacketSize0
        put16(out, m_identity.vendor);
        put16(out, m_identity.product);
        put16(out, m_identity.release);
        // Strings 1 and 2 always exist. String 3 is offered only when a serial is set, otherwise
        // iSerialNumber is 0. There is one configuration.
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
            // String index 0 answers with the list of language IDs, here only 0x0409.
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
        // Each byte of text becomes one UTF-16 code unit with a zero high byte, so "ACS" gives 8,
        // 3, 'A', 0, 'C', 0, 'S', 0.
        out = {std::uint8_t(2 + 2 * text.size()), kStringDescriptor};
        for (const char c : text)
            put16(out, static_cast<unsigned char>(c));
        break;
    }
    default:
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Face::control(const Setup &setup, std::span<const std::uint8_t>)
{
    std::vector<std::uint8_t> out;
    // Bits 5 and 6 of bmRequestType give the request type: standard, class or vendor.
    const std::uint8_t type = setup.requestType & kTypeMask;
    const bool in = setup.requestType & kToHost;
    if (type == kStandard && in && setup.request == kGetDescriptor) {
        const auto d = descriptor(setup);
        if (!d)
            return std::nullopt;
        out = *d;
    } else if (type == kStandard && in && setup.request == kGetStatus) {
        out = {0, 0};
    } else if (type == kStandard && in && setup.request == kGetConfiguration) {
        // This is the value from the last SetConfiguration, or 0 before any.
        out = {m_configuration};
    } else if (type == kStandard && !in && setup.request == kSetConfiguration) {
        m_configuration = setup.value & 0xFF;
    } else if (type == kStandard && !in && (setup.request == kClearFeature || setup.request == kSetFeature)) {
        // An endpoint's halt, the remote wake-up: nothing to do.
    } else if (type == kClass && !in && m_kind == "acr122" && setup.request == kCcidAbort) {
        // The control request is only logged; dropping pending replies happens for the bulk Abort
        // message in ccidMessage.
        m_log.say("ccid abort request");
    } else {
        return std::nullopt;
    }
    // The reply is cut to wLength. For example, a GetDescriptor with length 8 gets only the first
    // 8 bytes of the device descriptor. OUT requests return an empty vector, which accepts them.
    if (out.size() > setup.length)
        out.resize(setup.length);
    return out;
}

void Face::queue(std::uint8_t endpoint, Reply reply)
{
    for (Queue &q : m_in) {
        if (q.endpoint != endpoint)
            continue;
        // upper_bound places the reply after any with the same due time, so the deque stays sorted
        // and equal-due replies keep their order. A reply for an endpoint with no queue is
        // dropped.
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
        // Only the front reply is looked at, and it stays queued until its due time has passed.
        if (q.endpoint != endpoint || q.replies.empty() || q.replies.front().due > Clock::now())
            continue;
        std::vector<std::uint8_t> &bytes = q.replies.front().bytes;
        if (bytes.size() <= max) {
            std::vector<std::uint8_t> out = std::move(bytes);
            q.replies.pop_front();
            return out;
        }
        // A longer reply is split: 100 bytes with max 64 give 64 now and the remaining 36 on the
        // next take.
        std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(max));
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(max));
        return out;
    }
    return std::nullopt;
}

void Face::dropNotDue(std::deque<Reply> &replies, Clock::time_point now)
{
    // Because the deque is sorted by due time, the first reply not yet due begins the tail that is
    // erased.
    replies.erase(std::find_if(replies.begin(), replies.end(), [now](const Reply &r) { return r.due > now; }),
                  replies.end());
}

void Face::bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data)
{
    // Once the chip has hung up, OUT transfers are ignored.
    if (m_hungUp)
        return;
    // Every kind but "pn533" takes the CCID path.
    if (m_kind == "pn533")
        pn533Out(endpoint, data);
    else
        ccidOut(endpoint, data);
}

}  // namespace rfemu::usb
