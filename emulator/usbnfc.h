// The virtual USB NFC readers: the PN532 chip core of pn532.h behind the
// USB face of one of two readers, as a host's USB stack sees them.
//
//   acr122  072F:2200, a CCID smart card reader interface (bulk out, bulk in,
//           interrupt in) whose reader firmware takes pseudo-APDUs of class
//           FF: "FF 00 00 00 Lc <frame data>" hands the chip TFI D4 and a
//           command and answers with the chip's D5 reply and 90 00;
//           "FF 00 48 00 00" tells the reader's firmware; "FF 00 40 ..."
//           drives its LEDs and buzzer. The chip's ACK stays inside the
//           reader.
//   pn533   04E6:5591, a PN533 stick: the chip's own frames (ACK, NACK, data,
//           error frame) on a bulk out and a bulk in endpoint, one frame a
//           transfer.
//
// Nothing here knows how the transfers reach the host (usbredir.cpp does).
#ifndef RFEMU_USBNFC_H
#define RFEMU_USBNFC_H

#include "device.h"
#include "pn532.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rfemu::usb {

enum EndpointType : std::uint8_t { kControl = 0, kBulk = 2, kInterrupt = 3 };

struct Endpoint {
    std::uint8_t address;  // bit 7: IN
    EndpointType type;
    std::uint16_t maxPacket;
    std::uint8_t interval;
};

// A control transfer's setup stage.
struct Setup {
    std::uint8_t requestType;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
};

// What the reader's identity is, for the host: ids, strings, interface.
struct Identity {
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint16_t release;  // bcdDevice
    std::string manufacturer;
    std::string productName;
    std::uint8_t interfaceClass, interfaceSubClass, interfaceProtocol;
};

// CCID message types (the host's PC_to_RDR_..., the reader's RDR_to_PC_...).
namespace ccid {
inline constexpr std::uint8_t kIccPowerOn = 0x62;
inline constexpr std::uint8_t kIccPowerOff = 0x63;
inline constexpr std::uint8_t kGetSlotStatus = 0x65;
inline constexpr std::uint8_t kXfrBlock = 0x6F;
inline constexpr std::uint8_t kEscape = 0x6B;
inline constexpr std::uint8_t kGetParameters = 0x6C;
inline constexpr std::uint8_t kResetParameters = 0x6D;
inline constexpr std::uint8_t kSetParameters = 0x61;
inline constexpr std::uint8_t kAbort = 0x72;
inline constexpr std::uint8_t kDataBlock = 0x80;
inline constexpr std::uint8_t kSlotStatus = 0x81;
inline constexpr std::uint8_t kParameters = 0x82;
inline constexpr std::uint8_t kEscapeReply = 0x83;
inline constexpr std::uint8_t kNotifySlotChange = 0x50;
inline constexpr std::size_t kHeader = 10;
// The longest message either way (dwMaxCCIDMessageLength).
inline constexpr std::size_t kMaxMessage = 271;
// bError values.
inline constexpr std::uint8_t kCommandNotSupported = 0x00;
inline constexpr std::uint8_t kBadLength = 0x01;
inline constexpr std::uint8_t kBadSlot = 0x05;
inline constexpr std::uint8_t kSlotBusy = 0xE0;
inline constexpr std::uint8_t kIccMute = 0xFE;
// bStatus: the ICC's state in bits 0-1, the command's in bits 6-7.
inline constexpr std::uint8_t kIccActive = 0x00;
inline constexpr std::uint8_t kIccInactive = 0x01;
inline constexpr std::uint8_t kNoIcc = 0x02;
inline constexpr std::uint8_t kFailed = 0x40;

// A message: its header's fields and its data.
std::vector<std::uint8_t> message(std::uint8_t type, std::uint8_t slot, std::uint8_t seq,
                                  std::span<const std::uint8_t> specific, std::span<const std::uint8_t> data = {});
}  // namespace ccid

// What the ACR122U's firmware query answers, and the ATR of its power-on.
inline constexpr char kAcr122Firmware[] = "ACR122U207";

class Face {
public:
    // kind: "acr122" or "pn533".
    Face(const std::string &kind, const Options &options, const Log &log);

    const Identity &identity() const { return m_identity; }
    std::span<const Endpoint> endpoints() const { return m_endpoints; }
    std::uint8_t configuration() const { return m_configuration; }
    void setConfiguration(std::uint8_t value) { m_configuration = value; }

    // A control transfer on endpoint 0 (the standard requests that the host
    // controller does not keep to itself, and the class's). nullopt: a stall.
    std::optional<std::vector<std::uint8_t>> control(const Setup &setup, std::span<const std::uint8_t> data);
    // A transfer from the host on a bulk OUT endpoint.
    void bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data);
    // When the next transfer on IN endpoint endpoint is due; nullopt: none.
    std::optional<Clock::time_point> due(std::uint8_t endpoint) const;
    // The next transfer that is due on it, at most max bytes (what is left
    // of a longer one comes next).
    std::optional<std::vector<std::uint8_t>> take(std::uint8_t endpoint, std::size_t max);
    // Whether the chip has hung up: the reader is gone (as unplugged).
    bool hungUp() const { return m_hungUp; }

private:
    std::optional<std::vector<std::uint8_t>> descriptor(const Setup &setup) const;
    void queue(std::uint8_t endpoint, Reply reply);
    // Drops the replies on an endpoint that are not due yet.
    static void dropNotDue(std::deque<Reply> &replies, Clock::time_point now = Clock::now());

    // The PN533's bulk framing (usbpn533.cpp).
    void pn533Out(std::uint8_t endpoint, std::span<const std::uint8_t> data);

    // The ACR122U's CCID face (usbacr122.cpp).
    void ccidOut(std::uint8_t endpoint, std::span<const std::uint8_t> data);
    void ccidMessage(std::span<const std::uint8_t> message);
    void ccidCommand(std::span<const std::uint8_t> message);
    // The reply to message: its status, its error, its data, when due.
    void ccidReply(std::span<const std::uint8_t> message, std::uint8_t status, std::uint8_t error,
                   std::span<const std::uint8_t> data = {}, Clock::time_point due = Clock::now(),
                   std::uint8_t third = 0);
    // The answer to an APDU (an XfrBlock's or an Escape's), and when it is
    // due; nullopt: none comes (the chip did not answer).
    std::optional<std::pair<Clock::time_point, std::vector<std::uint8_t>>> apdu(std::span<const std::uint8_t> apdu);
    // The chip's answer to a frame's TFI and data, with the status word.
    std::optional<std::pair<Clock::time_point, std::vector<std::uint8_t>>>
    directTransmit(std::span<const std::uint8_t> body);
    // Sets the LEDs as P2 has them, logs the buzzer; the LEDs' state.
    std::uint8_t ledsAndBuzzer(std::uint8_t p2, std::span<const std::uint8_t> body);

    std::string m_kind;
    const Log &m_log;
    Identity m_identity;
    std::vector<Endpoint> m_endpoints;
    std::vector<std::uint8_t> m_config;  // the configuration descriptor, with all below it
    std::string m_serial;
    pn532::Chip m_chip;
    std::uint8_t m_configuration = 0;
    bool m_hungUp = false;
    bool m_iccActive = false;
    std::uint8_t m_leds = 0;
    std::uint8_t m_picc = 0xFF;           // the PICC operating parameter: every kind of card polled for
    std::vector<std::uint8_t> m_pending;  // bytes of a CCID message still coming
    struct Queue {
        std::uint8_t endpoint;
        std::deque<Reply> replies;  // in order of due time
    };
    std::vector<Queue> m_in;
};

}  // namespace rfemu::usb

#endif  // RFEMU_USBNFC_H
