// What the virtual reader's main loop and the devices it can play share:
// the options, the log, the faults, and what a device answers.
#ifndef RFEMU_DEVICE_H
#define RFEMU_DEVICE_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <termios.h>
#include <vector>

namespace rfemu {

using Clock = std::chrono::steady_clock;

// How long until due, in whole milliseconds (rounded up) for poll(); 0 once
// it has passed.
inline int msUntil(Clock::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

struct Options {
    std::string link;
    bool pn532 = false;              // play a PN532 instead of our reader
    std::string usb;                 // "acr122" or "pn533": the PN532 core behind that USB reader's face
    std::string usbSerial;           // the USB serial number it gives; none if empty
    std::vector<std::uint8_t> card;  // the UID of the ISO 14443A card in the field; none if empty
    bool silent = false;
    bool garbage = false;
    bool badCrc = false;
    bool noAck = false;  // PN532 only
    bool refuse = false;
    int delayMs = 0;
    long hangupAfter = -1;             // requests received before hanging up; -1 never
    long faultsAfter = 0;              // requests answered normally before the faults apply
    int randomPercent = 0;             // share of requests that get a random fault
    int powerDownStatus = -1;          // PN532 only: the status its PowerDown replies with; -1 for 0 (done)
    bool errorFrame = false;           // PN532 only: answer every command with the error frame
    int trickleMs = 0;                 // send a reply one byte at a time, this many ms apart
    std::uint8_t firmwareVersion = 1;  // PN532 only: what GetFirmwareVersion answers, 1.6
    std::uint8_t firmwareRevision = 6;
    unsigned seed = 20261216;
};

// The log on standard output. A line waits for standard output to take it,
// but not once a stop signal is waiting: a log that nobody reads must not
// keep the reader from ending. With a record, the lines go there instead
// (for the tests that drive a device in their own process).
class Log {
public:
    explicit Log(int stopSignals, std::vector<std::string> *record = nullptr) : m_stop(stopSignals), m_record(record) {}
    void say(const std::string &text) const;

private:
    int m_stop;
    std::vector<std::string> *m_record;
};

enum class Fault { None, Silent, Garbage, BadCrc, NoAck, Late, Refuse, HangUp, ErrorFrame, Trickle };

// Which fault, if any, the next request gets, from the options.
class Faults {
public:
    explicit Faults(const Options &options) : m_options(options), m_random(options.seed) {}

    // power: whether the request switches the power (or the RF field), the
    // only requests that --refuse applies to. Counts the request.
    Fault next(bool power);
    // The delay of a late reply.
    int lateMs() const { return m_options.delayMs > 0 ? m_options.delayMs : 1000; }
    // Random bytes, between min and max of them, for a garbage reply.
    std::vector<std::uint8_t> garbage(int min, int max);

private:
    const Options &m_options;
    long m_received = 0;
    std::mt19937 m_random;
};

struct Reply {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
};

// What a device does with bytes from the host.
struct Answer {
    std::vector<Reply> replies;
    bool cancel = false;  // drop the replies that are not due yet (before these)
    bool hangUp = false;  // hang up the line now; replies are not sent
};

class Device {
public:
    virtual ~Device() = default;
    // Bytes as they come from the host; line: the line's settings as the
    // host has set them.
    virtual Answer take(std::span<const std::uint8_t> bytes, const termios &line) = 0;
};

}  // namespace rfemu

#endif  // RFEMU_DEVICE_H
