// The virtual PN532: an NFC controller on its high-speed UART (HSU) line,
// 115200 baud 8N1, as NXP's PN532 user manual describes it.
//
// Its frames are in pn532frame.h.
//
// The chip starts asleep, as after power-up, and sleeps again after
// PowerDown: it ignores the line until a 0x55 byte (the start of the HSU
// wake-up, 55 55 00 00 00 ...) wakes it.
#ifndef RFEMU_PN532_H
#define RFEMU_PN532_H

#include "device.h"
#include "pn532frame.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rfemu::pn532 {

using namespace rfproto::pn532;

// What GetFirmwareVersion answers: IC (PN532), the version and revision
// (1.6 unless --firmware gives others), and the supported card kinds
// (ISO/IEC 14443 type A and B, ISO 18092).
inline constexpr std::uint8_t kSupports = 0x07;

class Chip : public Device {
public:
    Chip(const Options &options, const Log &log) : m_options(options), m_log(log), m_faults(options) {}
    Answer take(std::span<const std::uint8_t> bytes, const termios &line) override;

private:
    struct Outcome {
        Outcome() = default;
        Outcome(std::string w, std::vector<std::uint8_t> r = {}, bool e = false)
            : what(std::move(w)), reply(std::move(r)), error(e)
        {}
        std::string what;                 // for the log
        std::vector<std::uint8_t> reply;  // PD after the reply code
        bool error = false;               // answer with the error frame instead
    };
    void handle(const Frame &frame, Answer &answer);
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
