// Our own reader, as docs/protocol.md describes it: it answers identify,
// power on, power off and beep, with the faults the options ask for; with a
// card in its field (--card), the card command too.
//
// Its frames are in frame.h.
#ifndef RFEMU_READER_H
#define RFEMU_READER_H

#include "device.h"
#include "frame.h"

#include <cstdint>
#include <span>
#include <string>
#include <termios.h>
#include <vector>

namespace rfemu {

class Reader : public Device {
public:
    Reader(const Options &options, const Log &log) : m_log(log), m_faults(options), m_card(options.card) {}
    Answer take(std::span<const std::uint8_t> bytes, const termios &line) override;

private:
    // What a request does and answers, before any fault.
    struct Outcome {
        std::string what;  // for the log
        std::uint8_t status = rfproto::kOk;
        std::vector<std::uint8_t> data;  // after the status
    };
    Outcome run(const rfproto::Frame &request) const;
    // False when the reader hangs up.
    bool handle(const rfproto::Frame &request, Answer &answer);

    const Log &m_log;
    Faults m_faults;
    rfproto::FrameParser m_parser;
    const std::vector<std::uint8_t> m_card;  // the UID of the card in the field; none: no card command
    bool m_poweredOn = false;
};

}  // namespace rfemu

#endif  // RFEMU_READER_H
