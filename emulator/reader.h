// Our own reader, as docs/protocol.md describes it: it answers identify,
// power on, power off and beep, with the faults the options ask for.
//
// Its frames are in frame.h.
#ifndef RFEMU_READER_H
#define RFEMU_READER_H

#include "device.h"
#include "frame.h"

#include <cstdint>
#include <span>
#include <termios.h>

namespace rfemu {

class Reader : public Device {
public:
    Reader(const Options &options, const Log &log) : m_log(log), m_faults(options) {}
    Answer take(std::span<const std::uint8_t> bytes, const termios &line) override;

private:
    // False when the reader hangs up.
    bool handle(const rfproto::Frame &request, Answer &answer);

    const Log &m_log;
    Faults m_faults;
    rfproto::FrameParser m_parser;
    bool m_poweredOn = false;
};

}  // namespace rfemu

#endif  // RFEMU_READER_H
