// Frames of a PN532 NFC controller on its high-speed UART (HSU) line,
// 115200 baud 8N1, as NXP's PN532 user manual describes them. Shared by the
// library (which asks a port whether a PN532 is there) and the virtual
// PN532.
//
//   normal    00 | 00 FF | LEN | LCS | TFI | PD0 .. PDn | DCS | 00
//   extended  00 | 00 FF | FF FF | LENM | LENL | LCS | TFI | PD0 .. PDn | DCS | 00
//   ACK       00 00 FF 00 FF 00
//   NACK      00 00 FF FF 00 00
//   error     00 00 FF 01 FF 7F 81 00   (the chip's application-level error)
//
// LEN counts TFI and the PD bytes; LEN + LCS and TFI + PD + DCS are 0 modulo
// 256. TFI is D4 from the host, D5 from the chip; PD0 is the command, and
// the chip's PD0 is the command + 1. The chip answers a good command frame
// with an ACK, then with its reply; a NACK from the host asks for the last
// reply again, an ACK aborts the command under way.
#ifndef RFPROTO_PN532FRAME_H
#define RFPROTO_PN532FRAME_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rfproto::pn532 {

inline constexpr std::uint8_t kHostToChip = 0xD4;
inline constexpr std::uint8_t kChipToHost = 0xD5;
inline constexpr std::uint8_t kErrorTfi = 0x7F;  // the error frame's only data byte
inline constexpr std::uint8_t kAck[] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
inline constexpr std::uint8_t kNack[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
inline constexpr std::uint8_t kError[] = {0x00, 0x00, 0xFF, 0x01, 0xFF, kErrorTfi, 0x81, 0x00};
// The HSU wake-up: 0x55 wakes a sleeping chip, and the zeros after it give
// it the time it needs before the frame that follows.
inline constexpr std::uint8_t kWakeUp[] = {0x55, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The longest TFI + PD the chip takes in one frame (its buffer).
inline constexpr std::size_t kMaxFrameData = 265;

enum Command : std::uint8_t {
    kDiagnose = 0x00,
    kGetFirmwareVersion = 0x02,
    kGetGeneralStatus = 0x04,
    kReadRegister = 0x06,
    kWriteRegister = 0x08,
    kReadGpio = 0x0C,
    kWriteGpio = 0x0E,
    kSetParameters = 0x12,
    kSamConfiguration = 0x14,
    kPowerDown = 0x16,
    kRfConfiguration = 0x32,
    kInCommunicateThru = 0x42,
    kInDeselect = 0x44,
    kInListPassiveTarget = 0x4A,
    kInRelease = 0x52,
};

// The status byte of a command that talks to a card: done, or no card
// answered in time.
inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusTimeout = 0x01;

// GetFirmwareVersion's IC byte for a PN532.
inline constexpr std::uint8_t kIcPn532 = 0x32;
// SAMConfiguration's mode for the chip's normal use (no SAM).
inline constexpr std::uint8_t kSamNormal = 0x01;

// The frame carrying data (TFI and PD), normal or, past 254 bytes, extended.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> data);
// A command frame from the host: TFI D4, the command, its parameters.
std::vector<std::uint8_t> command(std::uint8_t code, std::span<const std::uint8_t> parameters = {});

struct Frame {
    enum Kind { Ack, Nack, Data, BadChecksum };
    Kind kind = Data;
    std::vector<std::uint8_t> data;  // TFI and PD, for Data
    bool extended = false;
};

// Pulls frames out of a byte stream, in either direction. Bytes before a
// start code (00 FF) are skipped, the wake-up's among them. A start code
// whose length checksum does not hold is passed over; one whose length is
// held for data that has not all come yet does not hide an intact frame that
// comes within it.
class FrameParser {
public:
    void feed(std::span<const std::uint8_t> bytes);
    std::optional<Frame> next();
    // What is left, taken out of the parser.
    std::vector<std::uint8_t> takeRest();

private:
    std::vector<std::uint8_t> m_buffer;
};

}  // namespace rfproto::pn532

#endif  // RFPROTO_PN532FRAME_H
