// The virtual PN532: an NFC controller on its high-speed UART (HSU) line,
// 115200 baud 8N1, as NXP's PN532 user manual describes it.
//
// Its frames are in pn532frame.h.
//
// The chip starts asleep, as after power-up, and sleeps again after
// PowerDown: it ignores the line until a 0x55 byte (the start of the HSU
// wake-up, 55 55 00 00 00 ...) wakes it.
//
// Behind a USB reader (Bus::Usb) the same core takes whole frames from the
// reader's USB face instead: there is no line to set, the chip is awake
// from the start, and the next frame after a PowerDown wakes it, as USB
// traffic wakes a PN533.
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
// The IC byte of a PN533, which also answers ReadRegister and WriteRegister
// with a status byte before the values.
inline constexpr std::uint8_t kIcPn533 = 0x33;

enum class Bus { Hsu, Usb };

class Chip : public Device {
public:
    // ic: the IC byte of GetFirmwareVersion (a PN533 says 0x33).
    Chip(const Options &options, const Log &log, Bus bus = Bus::Hsu, std::uint8_t ic = kIcPn532)
        : m_options(options), m_log(log), m_faults(options), m_bus(bus), m_ic(ic), m_awake(bus == Bus::Usb)
    {}
    Answer take(std::span<const std::uint8_t> bytes, const termios &line) override;
    // The UID of the card in its field; empty for none.
    const std::vector<std::uint8_t> &card() const { return m_options.card; }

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
    static Outcome bad(const std::string &name) { return Outcome{name + " with bad parameters", {}, true}; }
    void handle(const Frame &frame, Answer &answer);
    // An ACK, a NACK, a frame with a bad checksum.
    void control(const Frame &frame, Answer &answer);
    // The reply to command as fault changes it (or none), and the log's
    // line; now: when the command came.
    void reply(std::uint8_t command, Fault fault, Outcome &outcome, Clock::time_point now, Answer &answer);
    Outcome run(std::uint8_t command, std::span<const std::uint8_t> in);
    Outcome diagnose(std::span<const std::uint8_t> in);
    Outcome readRegister(std::span<const std::uint8_t> in);
    Outcome writeRegister(std::span<const std::uint8_t> in);
    Outcome powerDown(std::span<const std::uint8_t> in);
    Outcome target(std::uint8_t command, std::span<const std::uint8_t> in);
    Outcome rfConfiguration(std::span<const std::uint8_t> in);

    const Options &m_options;
    const Log &m_log;
    Faults m_faults;
    FrameParser m_parser;
    Bus m_bus;
    std::uint8_t m_ic;
    bool m_awake;
    bool m_field = false;
    std::vector<std::uint8_t> m_lastReply;  // for a NACK
    Clock::time_point m_replyDue;           // of the last reply, for an abort
    std::array<std::uint8_t, 0x10000> m_registers{};
    std::uint8_t m_parameters = 0;
};

}  // namespace rfemu::pn532

#endif  // RFEMU_PN532_H
