// The virtual PN532: an NFC controller on its high-speed UART (HSU) line,
// 115200 baud 8N1, as NXP's PN532 user manual describes it.
//
// Frames, both ways:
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
//
// The chip starts asleep, as after power-up, and sleeps again after
// PowerDown: it ignores the line until a 0x55 byte (the start of the HSU
// wake-up, 55 55 00 00 00 ...) wakes it.
#ifndef RFEMU_PN532_H
#define RFEMU_PN532_H

#include "device.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rfemu::pn532 {

inline constexpr std::uint8_t kHostToChip = 0xD4;
inline constexpr std::uint8_t kChipToHost = 0xD5;
inline constexpr std::uint8_t kAck[] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
inline constexpr std::uint8_t kNack[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
inline constexpr std::uint8_t kError[] = {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};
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
    kInDeselect = 0x44,
    kInRelease = 0x52,
};

// What GetFirmwareVersion answers: IC (PN532), version 1.6, and the
// supported card kinds (ISO/IEC 14443 type A and B, ISO 18092).
inline constexpr std::uint8_t kFirmware[] = {0x32, 0x01, 0x06, 0x07};

// The frame carrying data (TFI and PD), normal or, past 254 bytes, extended.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> data);

// A frame from the host, as the chip's line receiver sees it.
struct HostFrame {
    enum Kind { Ack, Nack, Data, BadChecksum };
    Kind kind = Data;
    std::vector<std::uint8_t> data;  // TFI and PD, for Data
    bool extended = false;
};

// Pulls host frames out of a byte stream. Bytes before a start code (00 FF)
// are skipped, the wake-up's among them. A start code whose length checksum
// does not hold is passed over; one whose length is held for data that has
// not all come yet does not hide an intact frame that comes within it.
class FrameParser {
public:
    void feed(std::span<const std::uint8_t> bytes);
    std::optional<HostFrame> next();
    // What is left, taken out of the parser.
    std::vector<std::uint8_t> takeRest();

private:
    std::vector<std::uint8_t> m_buffer;
};

class Chip : public Device {
public:
    Chip(const Options &options, const Log &log) : m_options(options), m_log(log), m_faults(options) {}
    Answer take(std::span<const std::uint8_t> bytes, const termios &line) override;

private:
    struct Outcome {
        Outcome() = default;
        Outcome(std::string w, std::vector<std::uint8_t> r = {}, bool e = false)
            : what(std::move(w)), reply(std::move(r)), error(e)
        {
        }
        std::string what;                 // for the log
        std::vector<std::uint8_t> reply;  // PD after the reply code
        bool error = false;               // answer with the error frame instead
    };
    void handle(const HostFrame &frame, Answer &answer);
    Outcome run(std::uint8_t command, std::span<const std::uint8_t> in);
    Outcome rfConfiguration(std::span<const std::uint8_t> in);

    const Options &m_options;
    const Log &m_log;
    Faults m_faults;
    FrameParser m_parser;
    bool m_awake = false;
    bool m_field = false;
    std::vector<std::uint8_t> m_lastReply;  // for a NACK
    Clock::time_point m_replyDue;           // of the last reply, for an abort
    std::array<std::uint8_t, 0x10000> m_registers{};
    std::uint8_t m_parameters = 0;
};

}  // namespace rfemu::pn532

#endif  // RFEMU_PN532_H
