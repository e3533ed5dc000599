// The reader's board, simulated: the firmware's real .elf on an ATmega328P
// at 16 MHz in simavr, its UART on a pseudo-terminal (as rfemu's reader is),
// an MFRC522 on its SPI with a card in the field, and the buzzer's pin
// watched.
//
// Simulated time is kept to the wall clock: the board runs no faster than a
// real one, so the host sees the line's real timing. Where the machine cannot
// keep up, the board runs as fast as it can and says so; times it logs are
// always simulated ones, from the processor's cycles.
//
// The log on standard output: the terminal's path on the first line, then
// "port opened" and "port closed", "antenna on" and "antenna off", "mfrc522
// reset", "card selected UID", "tone N: F Hz for D ms at T ms" for each
// tone the buzzer played, "board reset", and at the end the firmware's
// turnaround and how fast the simulation ran.
#include "card.h"
#include "mfrc522.h"
#include "virtualport.h"

#include "frame.h"

#include <avr_ioport.h>
#include <avr_spi.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#ifndef RFBOARD_FIRMWARE
#define RFBOARD_FIRMWARE "rfreader.elf"
#endif
#ifndef RFBOARD_VERSION
#define RFBOARD_VERSION "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace rfboard;

constexpr std::uint32_t kHz = 16000000;
constexpr double kNsPerCycle = 1e9 / kHz;
// The UART's data registers (ATmega328P data space).
constexpr std::uint16_t kUcsr0a = 0xC0, kUcsr0b = 0xC1, kUcsr0c = 0xC2, kUbrr0l = 0xC4, kUbrr0h = 0xC5;
// Pins on port B.
constexpr int kBuzzerPin = 0, kResetPin = 1, kSelectPin = 2;
// A tone is over when its pin has not moved for this long.
constexpr double kToneGapMs = 2.0;
// What the board keeps of replies that the host has not read.
constexpr std::size_t kOutputLimit = 4096;
// How far the simulation runs between two looks at the line while busy.
constexpr std::int64_t kBusySliceNs = 50'000;
constexpr int kIdleSliceNs = 1'000'000;
constexpr std::uint64_t kBusyCycles = 3 * kHz / 1000;  // 3 ms
// The simulation counts as slower than real time when it falls this far behind.
constexpr std::int64_t kBehindNs = 20'000'000;

const char kHelp[] = "Usage: rfboard [OPTION]...\n"
                     "Run the reader's firmware on a simulated board: an ATmega328P at 16 MHz in\n"
                     "simavr, its serial line on a pseudo-terminal, an MFRC522 on its SPI, and the\n"
                     "buzzer's pin watched.\n"
                     "\n"
                     "Standard output is the log: its first line is the terminal's path, then one\n"
                     "line per event: \"port opened\", \"port closed\", \"antenna on\", \"antenna off\",\n"
                     "\"mfrc522 reset\", \"card selected 04A1B2C3\", \"tone 1: 2000.0 Hz for 100.00 ms\n"
                     "at 1234.56 ms\" (simulated time), \"board reset\", \"line not at the board's\n"
                     "115200 8N1: N bytes lost\" (or \"the firmware's receiver is off: ...\"),\n"
                     "\"slower than real time\"; at the end,\n"
                     "\"turnaround: N replies, median U us, max V us\" (from a request's last byte\n"
                     "in to its reply's first byte out) and \"simulated S s in W s\".\n"
                     "\n"
                     "Options:\n"
                     "      --firmware=ELF  the firmware to run (default: the one built with it)\n"
                     "      --card=UID      an ISO 14443 A card with this UID, 4 or 7 bytes in hex\n"
                     "                      (such as 04A1B2C3), lies in the field\n"
                     "      --no-chip       no MFRC522 on the SPI: the firmware finds none\n"
                     "      --link=PATH     also make PATH a symbolic link to the terminal; PATH\n"
                     "                      must not exist; removed at exit if still ours\n"
                     "  -h, --help          show this help and exit\n"
                     "      --version       show the version and exit\n"
                     "\n"
                     "SIGUSR1 resets the board (its reset button). It runs until SIGINT, SIGTERM\n"
                     "or SIGHUP.\n"
                     "\n"
                     "Exit status: 0 at a normal end, 1 if it cannot start (no pseudo-terminal, no\n"
                     "firmware, the link cannot be made), 2 for a bad command line, 3 if the\n"
                     "firmware stopped or crashed.\n";

[[noreturn]] void badCommandLine(const std::string &problem = {})
{
    if (!problem.empty())
        std::fprintf(stderr, "rfboard: %s\n", problem.c_str());
    std::fputs("Try 'rfboard --help'.\n", stderr);
    std::exit(2);
}

[[noreturn]] void cannotStart(const std::string &what)
{
    std::fprintf(stderr, "rfboard: %s\n", what.c_str());
    std::exit(1);
}

struct Options {
    std::string firmware = RFBOARD_FIRMWARE;
    std::string link;
    std::vector<std::uint8_t> card;
    bool chip = true;
};

std::vector<std::uint8_t> uid(const char *text)
{
    std::vector<std::uint8_t> bytes;
    const auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const std::string problem = std::string("--card needs a UID of 4 or 7 bytes in hex, not '") + text + "'";
    for (const char *p = text; *p;) {
        if (!digit(p[0]) || !digit(p[1]))
            badCommandLine(problem);
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
        if (*p == ':' && p[1])
            ++p;
    }
    if (bytes.size() != 4 && bytes.size() != 7)
        badCommandLine(problem);
    if (bytes[0] == 0x88)
        badCommandLine("--card: no UID starts with 88, the cascade tag");
    return bytes;
}

Options parse(int argc, char **argv)
{
    enum : int { kFirmware = 256, kCard, kNoChip, kLink, kVersion };
    static const option longOptions[] = {
        {"firmware", required_argument, nullptr, kFirmware},
        {"card", required_argument, nullptr, kCard},
        {"no-chip", no_argument, nullptr, kNoChip},
        {"link", required_argument, nullptr, kLink},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    static char name[] = "rfboard";
    argv[0] = name;
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1) {
        switch (c) {
        case kFirmware:
            o.firmware = optarg;
            break;
        case kCard:
            o.card = uid(optarg);
            break;
        case kNoChip:
            o.chip = false;
            break;
        case kLink:
            if (!*optarg)
                badCommandLine("--link needs a path");
            o.link = optarg;
            break;
        case 'h':
            std::fputs(kHelp, stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        case kVersion:
            std::fputs("rfboard (rfreader) " RFBOARD_VERSION "\nLicense: MIT.\n", stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        default:
            badCommandLine();
        }
    }
    if (optind < argc)
        badCommandLine("unexpected argument " + std::string(argv[optind]));
    if (!o.card.empty() && !o.chip)
        badCommandLine("--card needs the MFRC522: a card without --no-chip");
    return o;
}

std::string hex(const std::vector<std::uint8_t> &bytes)
{
    std::string s;
    char b[3];
    for (std::uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02X", x);
        s += b;
    }
    return s;
}

std::string format(const char *fmt, auto... args)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

// The log on standard output. Lines wait in memory for standard output to
// take them, so that a slow reader of the log never holds up the board.
class Log {
public:
    void say(const std::string &line)
    {
        if (m_pending.size() > (1u << 20))
            return;  // nobody reads it: the board goes on without
        m_pending += line;
        m_pending += '\n';
    }
    bool pending() const { return !m_pending.empty(); }
    // As much as standard output takes now; all of it when wait.
    void flush(bool wait = false)
    {
        while (!m_pending.empty()) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&p, 1, wait ? 1000 : 0) <= 0 || (p.revents & (POLLERR | POLLNVAL)))
                return;
            // Writable means room for at least a pipe buffer's page.
            const std::size_t chunk = std::min<std::size_t>(m_pending.size(), PIPE_BUF);
            const ssize_t n = ::write(STDOUT_FILENO, m_pending.data(), chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_pending.clear();  // nobody reads it any more
                return;
            }
            m_pending.erase(0, static_cast<std::size_t>(n));
        }
    }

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

// The firmware's baud rate and frame as its UART registers have it; 0 when
// its receiver is off.
double firmwareBaud(const Board &b, bool &eightN1)
{
    const std::uint8_t *d = b.avr->data;
    const unsigned ubrr = unsigned(d[kUbrr0h] & 0x0F) << 8 | d[kUbrr0l];
    const bool u2x = d[kUcsr0a] & 0x02;
    eightN1 = (d[kUcsr0c] & 0x3E) == 0x06 && !(d[kUcsr0b] & 0x04);  // 8 bits, no parity, 1 stop bit
    if (!(d[kUcsr0b] & 0x10))
        return 0;
    return double(kHz) / ((u2x ? 8 : 16) * (ubrr + 1.0));
}

std::uint64_t byteCycles(const Board &b)
{
    bool frame8n1;
    const double baud = firmwareBaud(b, frame8n1);
    return static_cast<std::uint64_t>(std::lround(10.0 * kHz / (baud > 0 ? baud : 115200)));
}

// Whether a byte the host sent gets through: the line's speed within the
// 4.5 % two UARTs may differ by together, and the same frame.
bool lineMatches(Board &b)
{
    bool frame8n1;
    const double baud = firmwareBaud(b, frame8n1);
    if (baud <= 0)
        return false;
    const termios &t = b.hostLine;
    const speed_t s = cfgetospeed(&t);
    const double host = s == B115200 ? 115200 : s == B57600 ? 57600 : s == B38400 ? 38400 : s == B19200 ? 19200 : 9600;
    const bool hostFrame = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB) && !(t.c_cflag & CSTOPB);
    return frame8n1 && hostFrame && std::abs(host / baud - 1) < 0.045;
}

avr_cycle_count_t feedNext(avr_t *, avr_cycle_count_t when, void *param)
{
    auto &b = *static_cast<Board *>(param);
    if (b.input.empty()) {
        b.feeding = false;
        return 0;
    }
    if (!b.xoff) {
        const std::uint8_t byte = b.input.front();
        b.input.pop_front();
        if (lineMatches(b)) {
            avr_raise_irq(b.uartIn, byte);
            b.requests.feed(std::span(&byte, 1));
            // The byte is on the wire from its start bit on, and in once its
            // stop bit has passed: simavr's UART makes it readable then.
            if (const auto request = b.requests.next()) {
                b.requestEnd = b.cycleBase + when + byteCycles(b);
                b.requestCommand = request->command;
            }
            b.lastActivity = b.cycleBase + when;
        } else if (++b.lost % 64 == 1) {
            bool frame8n1;
            b.log.say(firmwareBaud(b, frame8n1) > 0
                          ? format("line not at the board's 115200 8N1: %lu bytes lost", b.lost)
                          : format("the firmware's receiver is off: %lu bytes lost", b.lost));
        }
    }
    if (b.input.empty()) {
        b.feeding = false;
        return 0;
    }
    return when + byteCycles(b);
}

void startFeeding(Board &b)
{
    if (b.feeding || b.input.empty())
        return;
    b.feeding = true;
    avr_cycle_timer_register(b.avr, 1, feedNext, &b);
}

void uartOut(avr_irq_t *, std::uint32_t value, void *param)
{
    auto &b = *static_cast<Board *>(param);
    b.lastActivity = b.cycles();
    if (b.requestEnd) {
        const double us = double(b.cycles() - *b.requestEnd) * kNsPerCycle / 1000;
        b.turnaroundUs.push_back(us);
        b.turnaroundByCommand[b.requestCommand].push_back(us);
        b.requestEnd.reset();
    }
    if (b.output.size() < kOutputLimit)
        b.output.push_back(static_cast<std::uint8_t>(value));
}

void uartXon(avr_irq_t *, std::uint32_t, void *param) { static_cast<Board *>(param)->xoff = false; }

void uartXoff(avr_irq_t *, std::uint32_t, void *param) { static_cast<Board *>(param)->xoff = true; }

void spiOut(avr_irq_t *, std::uint32_t value, void *param)
{
    auto &b = *static_cast<Board *>(param);
    b.lastActivity = b.cycles();
    const std::uint8_t in = b.chip ? b.chip->exchange(static_cast<std::uint8_t>(value)) : 0xFF;
    avr_raise_irq(b.spiIn, in);
}

// simavr's SPI raises a byte's flag a fixed 100 µs after SPDR is written,
// whatever its clock; at fosc/4, as the firmware drives it, the line takes
// 8 bits of 4 cycles. After each write the flag's timer is brought forward
// to that.
constexpr std::uint16_t kSpdr = 0x4E;
constexpr avr_cycle_count_t kSpiByteCycles = 32;
struct {
    avr_io_write_t write = nullptr;
    void *spi = nullptr;
} g_spiData;

void spiDataWritten(avr_t *avr, avr_io_addr_t addr, std::uint8_t v, void *)
{
    g_spiData.write(avr, addr, v, g_spiData.spi);
    for (avr_cycle_timer_slot_p t = avr->cycle_timers.timer; t; t = t->next) {
        if (t->param == g_spiData.spi) {
            const avr_cycle_timer_t raise = t->timer;
            avr_cycle_timer_cancel(avr, raise, g_spiData.spi);
            avr_cycle_timer_register(avr, kSpiByteCycles, raise, g_spiData.spi);
            break;
        }
    }
}

// Put in front of simavr's own handler of SPDR.
void speedUpSpi(avr_t *avr)
{
    auto &io = avr->io[AVR_DATA_TO_IO(kSpdr)].w;
    if (!io.c)
        cannotStart("simavr has no SPI data register for the ATmega328P");
    g_spiData.write = io.c;
    g_spiData.spi = io.param;
    io.c = spiDataWritten;
}

void selectPin(avr_irq_t *, std::uint32_t value, void *param)
{
    auto &b = *static_cast<Board *>(param);
    b.selected = value == 0;
    if (b.chip)
        b.chip->select(b.selected);
}

void resetPin(avr_irq_t *, std::uint32_t value, void *param)
{
    auto &b = *static_cast<Board *>(param);
    if (b.chip)
        b.chip->resetPin(value != 0);
}

avr_cycle_count_t chipEvent(avr_t *, avr_cycle_count_t, void *param)
{
    auto &b = *static_cast<Board *>(param);
    b.chip->event(b.chipToken);
    return 0;
}

void closeTone(Board &b)
{
    const Tone t = b.tone;
    b.tone = {};
    if (t.edges == 0)
        return;
    ++b.tones;
    if (t.edges < 3) {
        b.log.say(format("tone %u: %u edge(s) at %.2f ms", b.tones, t.edges, b.ms(t.first)));
        return;
    }
    const double spanCycles = double(t.last - t.first);
    const double hz = (t.edges - 1) / (2 * spanCycles / kHz);
    const double duration = b.ms(t.last - t.first) * t.edges / (t.edges - 1);
    b.log.say(format("tone %u: %.1f Hz for %.2f ms at %.2f ms", b.tones, hz, duration, b.ms(t.first)));
}

avr_cycle_count_t toneOver(avr_t *, avr_cycle_count_t, void *param)
{
    closeTone(*static_cast<Board *>(param));
    return 0;
}

void buzzerPin(avr_irq_t *, std::uint32_t value, void *param)
{
    auto &b = *static_cast<Board *>(param);
    const int level = value != 0;
    if (level == b.buzzer)
        return;
    b.buzzer = level;
    const std::uint64_t now = b.cycles();
    if (b.tone.edges == 0)
        b.tone.first = now;
    b.tone.last = now;
    ++b.tone.edges;
    avr_cycle_timer_cancel(b.avr, toneOver, &b);
    avr_cycle_timer_register(b.avr, static_cast<avr_cycle_count_t>(kToneGapMs * kHz / 1000), toneOver, &b);
}

void noLog(avr_t *, int, const char *, va_list)
{
    // simavr's own messages (what it loaded) stay out of the board's log.
}

void noSleep(avr_t *, avr_cycle_count_t)
{
    // The board keeps its own pace to the wall clock (see main).
}

void connect(Board &b, std::uint32_t ioctl, int index, avr_irq_notify_t notify)
{
    avr_irq_t *irq = avr_io_getirq(b.avr, ioctl, index);
    if (!irq)
        cannotStart("simavr has no such IRQ for the ATmega328P");
    avr_irq_register_notify(irq, notify, &b);
}

void resetBoard(Board &b)
{
    const std::uint64_t before = b.cycles();
    closeTone(b);
    avr_reset(b.avr);
    b.cycleBase = before - b.avr->cycle;
    b.feeding = false;
    b.xoff = false;
    b.requestEnd.reset();
    b.requests = rfproto::FrameParser();
    startFeeding(b);
    b.log.say("board reset");
}

}  // namespace

int main(int argc, char **argv)
{
    Board b;
    b.options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_TIMERSLACK, 1UL);  // wake-ups to the microsecond, for the line's timing

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    avr_global_logger_set(noLog);
    // The firmware first: a board without it is no board.
    elf_firmware_t firmware{};
    struct stat st {};
    if (::stat(b.options.firmware.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        cannotStart("no firmware at " + b.options.firmware);
    // An ELF file for the AVR (e_machine 83) before simavr reads it.
    unsigned char head[20] = {};
    const int elf = ::open(b.options.firmware.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const bool avrElf = elf >= 0 && ::read(elf, head, sizeof head) == ssize_t(sizeof head) &&
                        std::memcmp(head,
                                    "\x7f"
                                    "ELF",
                                    4) == 0 &&
                        head[18] == 83 && head[19] == 0;
    if (elf >= 0)
        ::close(elf);
    if (!avrElf)
        cannotStart("not an AVR program (an ELF file for the AVR): " + b.options.firmware);
    if (elf_read_firmware(b.options.firmware.c_str(), &firmware) != 0 || firmware.flashsize == 0)
        cannotStart("cannot read the firmware " + b.options.firmware);
    b.avr = avr_make_mcu_by_name("atmega328p");
    if (!b.avr || avr_init(b.avr) != 0)
        cannotStart("simavr has no ATmega328P");
    firmware.frequency = kHz;
    std::strcpy(firmware.mmcu, "atmega328p");
    avr_load_firmware(b.avr, &firmware);
    b.avr->frequency = kHz;
    b.avr->sleep = noSleep;
    std::uint32_t uartFlags = 0;  // neither its console output nor its sleeps on polling
    avr_ioctl(b.avr, AVR_IOCTL_UART_SET_FLAGS('0'), &uartFlags);

    if (!b.options.card.empty())
        b.card = std::make_unique<Card>(b.options.card);
    if (b.options.chip) {
        b.chip = std::make_unique<Mfrc522>(
            b.card.get(),
            [&b](std::uint64_t ns, unsigned token) {
                b.chipToken = token;
                avr_cycle_timer_cancel(b.avr, chipEvent, &b);
                avr_cycle_timer_register(b.avr, std::max<avr_cycle_count_t>(1, avr_cycle_count_t(ns / kNsPerCycle)),
                                         chipEvent, &b);
            },
            [&b](const std::string &line) { b.log.say(line); });
    }
    b.uartIn = avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    b.spiIn = avr_io_getirq(b.avr, AVR_IOCTL_SPI_GETIRQ(0), SPI_IRQ_INPUT);
    connect(b, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT, uartOut);
    connect(b, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON, uartXon);
    connect(b, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF, uartXoff);
    connect(b, AVR_IOCTL_SPI_GETIRQ(0), SPI_IRQ_OUTPUT, spiOut);
    speedUpSpi(b.avr);
    connect(b, AVR_IOCTL_IOPORT_GETIRQ('B'), kSelectPin, selectPin);
    connect(b, AVR_IOCTL_IOPORT_GETIRQ('B'), kResetPin, resetPin);
    connect(b, AVR_IOCTL_IOPORT_GETIRQ('B'), kBuzzerPin, buzzerPin);

    // A board is powered before a host opens its port: the firmware has its
    // receiver on by the time the port is there (within a bound, for one
    // that never turns it on).
    while (!(b.avr->data[kUcsr0b] & 0x10) && b.avr->cycle < kHz / 10) {
        const int state = avr_run(b.avr);
        if (state == cpu_Done || state == cpu_Crashed)
            break;
    }

    std::string failed;
    const std::optional<VirtualPort> port = makeVirtualPort(b.options.link, B9600, failed);
    if (!port)
        cannotStart(failed + ": " + std::strerror(errno));
    const int master = port->master, watch = port->watch;
    const char *const path = port->path.c_str();
    b.log.say(path);
    b.log.flush(true);
    if (b.card)
        b.log.say("card " + hex(b.options.card) + " in the field");

    // Whether a client may have the port open: with none, the master reports
    // a hang-up, so it is left out of poll() until inotify tells of an open.
    bool client = true;
    Clock::time_point lookAgain;
    const auto readPortEvents = [&] {
        if (::readPortEvents(watch, [&b](const std::string &event) { b.log.say(event); }))
            client = true;
    };

    const Clock::time_point start = Clock::now();
    const auto wallNs = [&] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    };
    const auto simNs = [&] { return static_cast<std::int64_t>(double(b.cycles()) * kNsPerCycle); };
    bool behind = false, stopped = false;
    int status = 0;
    while (!stopped) {
        // The simulation catches up with the wall clock, a bounded stretch at
        // a time so that the line is looked at while it is behind.
        const std::int64_t target = std::min(wallNs(), simNs() + 2'000'000);
        while (simNs() < target) {
            const int state = avr_run(b.avr);
            if (state == cpu_Done || state == cpu_Crashed) {
                b.log.say(state == cpu_Done ? "firmware stopped" : "firmware crashed");
                status = 3;
                stopped = true;
                break;
            }
        }
        if (!behind && wallNs() - simNs() > kBehindNs) {
            behind = true;
            b.log.say("slower than real time: times are the simulation's own");
        }

        if (client && !b.output.empty()) {
            const ssize_t n = ::write(master, b.output.data(), b.output.size());
            if (n > 0)
                b.output.erase(b.output.begin(), b.output.begin() + n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                b.output.clear();  // no client: what the board sends is lost
        }
        b.log.flush();

        const bool busy =
            !b.input.empty() || !b.output.empty() || b.cycles() - b.lastActivity < kBusyCycles || wallNs() > simNs();
        const std::int64_t ahead = simNs() - wallNs();
        timespec timeout{0, busy ? std::clamp<long>(ahead, 0, kBusySliceNs) : kIdleSliceNs};
        if (!client && watch < 0)
            timeout = {0, 100'000'000};
        const short lineEvents = static_cast<short>(POLLIN | (b.output.empty() ? 0 : POLLOUT));
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {watch, POLLIN, 0}, {client ? master : -1, lineEvents, 0}};
        if (::ppoll(fds, 3, &timeout, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signalFd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGUSR1)
                    resetBoard(b);
                else
                    stopped = true;
            }
        }
        if (fds[1].revents & POLLIN)
            readPortEvents();
        if (!client && watch < 0)
            client = Clock::now() >= lookAgain;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t chunk[512];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0) {
                readPortEvents();
                tcgetattr(master, &b.hostLine);  // the client's line, as it has set it
                // The simulation first reaches the moment the bytes came.
                while (simNs() < wallNs() && !stopped) {
                    const int state = avr_run(b.avr);
                    if (state == cpu_Done || state == cpu_Crashed)
                        break;
                }
                b.input.insert(b.input.end(), chunk, chunk + n);
                if (b.input.size() > 65536)
                    b.input.erase(b.input.begin(), b.input.end() - 65536);  // a flood: the UART would drop it too
                startFeeding(b);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                client = false;
                b.output.clear();
                lookAgain = Clock::now() + std::chrono::milliseconds(100);
            }
        }
    }

    closeTone(b);
    const auto summary = [&b](const std::string &what, std::vector<double> t) {
        std::sort(t.begin(), t.end());
        b.log.say(
            format("%s: %zu replies, median %.1f us, max %.1f us", what.c_str(), t.size(), t[t.size() / 2], t.back()));
    };
    if (!b.turnaroundUs.empty())
        summary("turnaround", b.turnaroundUs);
    for (const auto &[command, t] : b.turnaroundByCommand)
        summary(format("turnaround of command %02X", command), t);
    b.log.say(format("simulated %.3f s in %.3f s", double(simNs()) / 1e9, double(wallNs()) / 1e9));
    b.log.flush(true);
    if (!b.options.link.empty())
        removeLinkIfOurs(b.options.link, path);
    ::close(master);
    return status;
}
