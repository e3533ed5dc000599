// The board in simavr: an ATmega328P at 16 MHz with the firmware loaded,
// the host's bytes fed to its UART one byte time apart, an MFRC522 (and the
// card in its field) on its SPI, and its reset, select and buzzer pins
// watched. What it sends waits in output for the line; what it does goes to
// the log.
#ifndef RFBOARD_BOARD_H
#define RFBOARD_BOARD_H

#include "card.h"
#include "mfrc522.h"
#include "options.h"

#include "frame.h"

#include <sim_avr.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <termios.h>
#include <vector>

namespace rfboard {

inline constexpr std::uint32_t kHz = 16000000;
inline constexpr double kNsPerCycle = 1e9 / kHz;

template <typename... Args>
std::string format(const char *fmt, Args... args)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

// The log on standard output. Lines wait in memory for standard output to
// take them, so that a slow reader of the log never holds up the board.
class Log {
public:
    void say(const std::string &line);
    bool pending() const { return !m_pending.empty(); }
    // As much as standard output takes now; all of it when wait.
    void flush(bool wait = false);

private:
    std::string m_pending;
};

// The pins of a tone: the first and last edge and how many.
struct Tone {
    std::uint64_t first = 0, last = 0;
    unsigned edges = 0;
};

struct Board {
    Options options;
    Log log;
    avr_t *avr = nullptr;
    std::unique_ptr<Card> card;
    std::unique_ptr<Mfrc522> chip;
    avr_irq_t *uartIn = nullptr, *spiIn = nullptr;

    // Cycles before the last reset, which starts simavr's count again.
    std::uint64_t cycleBase = 0;
    std::uint64_t cycles() const { return cycleBase + avr->cycle; }

    // The host's bytes, given to the UART one byte time apart.
    std::deque<std::uint8_t> input;
    bool feeding = false, xoff = false;
    termios hostLine{};
    unsigned long lost = 0;
    // The firmware's bytes, waiting for the terminal.
    std::vector<std::uint8_t> output;

    // The turnaround: a request's last byte in, the reply's first out.
    rfproto::FrameParser requests;
    std::optional<std::uint64_t> requestEnd;
    std::uint8_t requestCommand = 0;
    std::vector<double> turnaroundUs;
    std::map<std::uint8_t, std::vector<double>> turnaroundByCommand;

    // The last byte on the line or the SPI: for a while after it, the board
    // keeps closer to the wall clock.
    std::uint64_t lastActivity = 0;

    unsigned chipToken = 0;
    bool selected = false;
    Tone tone;
    unsigned tones = 0;
    int buzzer = 0;

    double ms(std::uint64_t c) const { return double(c) / (kHz / 1000.0); }
};

// Loads the firmware of b.options, puts the chip and the card on the SPI,
// connects the pins and runs the firmware until its receiver is on, as on a
// board powered before a host opens its port. Ends the program (1) where
// any of it cannot be had.
void powerUp(Board &b);
// Starts giving the UART the host's bytes that wait in input.
void startFeeding(Board &b);
// The reset button.
void resetBoard(Board &b);
// Logs the tone the buzzer is playing, if it is.
void closeTone(Board &b);

}  // namespace rfboard

#endif  // RFBOARD_BOARD_H
