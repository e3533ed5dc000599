// The board in simavr: its IRQs, its timers and its log.
#include "board.h"

#include <avr_ioport.h>
#include <avr_spi.h>
#include <avr_uart.h>
#include <sim_elf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rfboard {

namespace {

// The UART's data registers (ATmega328P data space).
constexpr std::uint16_t kUcsr0a = 0xC0, kUcsr0b = 0xC1, kUcsr0c = 0xC2, kUbrr0l = 0xC4, kUbrr0h = 0xC5;
// Pins on port B.
constexpr int kBuzzerPin = 0, kResetPin = 1, kSelectPin = 2;
// A tone is over when its pin has not moved for this long.
constexpr double kToneGapMs = 2.0;
// What the board keeps of replies that the host has not read.
constexpr std::size_t kOutputLimit = 4096;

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
    // The board keeps its own pace to the wall clock (see the main loop).
}

void connect(Board &b, std::uint32_t ioctl, int index, avr_irq_notify_t notify)
{
    avr_irq_t *irq = avr_io_getirq(b.avr, ioctl, index);
    if (!irq)
        cannotStart("simavr has no such IRQ for the ATmega328P");
    avr_irq_register_notify(irq, notify, &b);
}

// The firmware on an ATmega328P, ready to run.
void loadFirmware(Board &b)
{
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
}

// The chip and the card on the SPI, the UART and the pins watched.
void attachParts(Board &b)
{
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
}

}  // namespace

void startFeeding(Board &b)
{
    if (b.feeding || b.input.empty())
        return;
    b.feeding = true;
    avr_cycle_timer_register(b.avr, 1, feedNext, &b);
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

void Log::say(const std::string &line)
{
    if (m_pending.size() > (1u << 20))
        return;  // nobody reads it: the board goes on without
    m_pending += line;
    m_pending += '\n';
}

void Log::flush(bool wait)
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

void powerUp(Board &b)
{
    avr_global_logger_set(noLog);
    loadFirmware(b);
    attachParts(b);
    // A board is powered before a host opens its port: the firmware has its
    // receiver on by the time the port is there (within a bound, for one
    // that never turns it on).
    while (!(b.avr->data[kUcsr0b] & 0x10) && b.avr->cycle < kHz / 10) {
        const int state = avr_run(b.avr);
        if (state == cpu_Done || state == cpu_Crashed)
            break;
    }
}

}  // namespace rfboard
