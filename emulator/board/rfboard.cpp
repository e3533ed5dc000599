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
#include "board.h"
#include "options.h"
#include "virtualport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace rfboard;

// How far the simulation runs between two looks at the line while busy.
constexpr std::int64_t kBusySliceNs = 50'000;
constexpr int kIdleSliceNs = 1'000'000;
constexpr std::uint64_t kBusyCycles = 3 * kHz / 1000;  // 3 ms
// The simulation counts as slower than real time when it falls this far behind.
constexpr std::int64_t kBehindNs = 20'000'000;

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

// The board on its port, kept to the wall clock, until a stop signal or the
// firmware's end.
class Loop {
public:
    Loop(Board &b, const VirtualPort &port, int signalFd)
        : m_b(b), m_master(port.master), m_watch(port.watch), m_signalFd(signalFd), m_start(Clock::now())
    {}
    // The exit status: 0, or 3 when the firmware stopped or crashed.
    int run();
    // The turnaround and the pace, for the end of the log.
    void summarize();

private:
    std::int64_t wallNs() const
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_start).count();
    }
    std::int64_t simNs() const { return static_cast<std::int64_t>(double(m_b.cycles()) * kNsPerCycle); }
    void catchUp();
    void writeLine();
    timespec timeout() const;
    void readSignals();
    void readLine();
    void readPortEvents()
    {
        if (::readPortEvents(m_watch, [this](const std::string &event) { m_b.log.say(event); }))
            m_client = true;
    }

    Board &m_b;
    const int m_master, m_watch, m_signalFd;
    const Clock::time_point m_start;
    // Whether a client may have the port open: with none, the master reports
    // a hang-up, so it is left out of poll() until inotify tells of an open.
    bool m_client = true;
    Clock::time_point m_lookAgain;
    bool m_behind = false, m_stopped = false;
    int m_status = 0;
};

// The simulation catches up with the wall clock, a bounded stretch at a time
// so that the line is looked at while it is behind.
void Loop::catchUp()
{
    const std::int64_t target = std::min(wallNs(), simNs() + 2'000'000);
    while (simNs() < target) {
        const int state = avr_run(m_b.avr);
        if (state == cpu_Done || state == cpu_Crashed) {
            m_b.log.say(state == cpu_Done ? "firmware stopped" : "firmware crashed");
            m_status = 3;
            m_stopped = true;
            break;
        }
    }
    if (!m_behind && wallNs() - simNs() > kBehindNs) {
        m_behind = true;
        m_b.log.say("slower than real time: times are the simulation's own");
    }
}

void Loop::writeLine()
{
    if (!m_client || m_b.output.empty())
        return;
    const ssize_t n = ::write(m_master, m_b.output.data(), m_b.output.size());
    if (n > 0)
        m_b.output.erase(m_b.output.begin(), m_b.output.begin() + n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
        m_b.output.clear();  // no client: what the board sends is lost
}

timespec Loop::timeout() const
{
    const bool busy = !m_b.input.empty() || !m_b.output.empty() || m_b.cycles() - m_b.lastActivity < kBusyCycles ||
                      wallNs() > simNs();
    const std::int64_t ahead = simNs() - wallNs();
    if (!m_client && m_watch < 0)
        return {0, 100'000'000};
    return {0, busy ? std::clamp<long>(ahead, 0, kBusySliceNs) : kIdleSliceNs};
}

void Loop::readSignals()
{
    signalfd_siginfo info{};
    while (::read(m_signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGUSR1)
            resetBoard(m_b);
        else
            m_stopped = true;
    }
}

void Loop::readLine()
{
    std::uint8_t chunk[512];
    const ssize_t n = ::read(m_master, chunk, sizeof chunk);
    if (n > 0) {
        readPortEvents();
        tcgetattr(m_master, &m_b.hostLine);  // the client's line, as it has set it
        // The simulation first reaches the moment the bytes came.
        while (simNs() < wallNs() && !m_stopped) {
            const int state = avr_run(m_b.avr);
            if (state == cpu_Done || state == cpu_Crashed)
                break;
        }
        m_b.input.insert(m_b.input.end(), chunk, chunk + n);
        if (m_b.input.size() > 65536)
            m_b.input.erase(m_b.input.begin(), m_b.input.end() - 65536);  // a flood: the UART would drop it too
        startFeeding(m_b);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        m_client = false;
        m_b.output.clear();
        m_lookAgain = Clock::now() + std::chrono::milliseconds(100);
    }
}

int Loop::run()
{
    while (!m_stopped) {
        catchUp();
        writeLine();
        m_b.log.flush();

        const timespec wait = timeout();
        const short lineEvents = static_cast<short>(POLLIN | (m_b.output.empty() ? 0 : POLLOUT));
        pollfd fds[3] = {{m_signalFd, POLLIN, 0}, {m_watch, POLLIN, 0}, {m_client ? m_master : -1, lineEvents, 0}};
        if (::ppoll(fds, 3, &wait, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            readSignals();
        if (fds[1].revents & POLLIN)
            readPortEvents();
        if (!m_client && m_watch < 0)
            m_client = Clock::now() >= m_lookAgain;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
            readLine();
    }
    return m_status;
}

void Loop::summarize()
{
    closeTone(m_b);
    const auto summary = [this](const std::string &what, std::vector<double> t) {
        std::sort(t.begin(), t.end());
        m_b.log.say(
            format("%s: %zu replies, median %.1f us, max %.1f us", what.c_str(), t.size(), t[t.size() / 2], t.back()));
    };
    if (!m_b.turnaroundUs.empty())
        summary("turnaround", m_b.turnaroundUs);
    for (const auto &[command, t] : m_b.turnaroundByCommand)
        summary(format("turnaround of command %02X", command), t);
    m_b.log.say(format("simulated %.3f s in %.3f s", double(simNs()) / 1e9, double(wallNs()) / 1e9));
    m_b.log.flush(true);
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

    // The board is powered before its port is there.
    powerUp(b);

    std::string failed;
    const std::optional<VirtualPort> port = makeVirtualPort(b.options.link, B9600, failed);
    if (!port)
        cannotStart(failed + ": " + std::strerror(errno));
    b.log.say(port->path);
    b.log.flush(true);
    if (b.card)
        b.log.say("card " + hex(b.options.card) + " in the field");

    Loop loop(b, *port, signalFd);
    const int status = loop.run();
    loop.summarize();
    if (!b.options.link.empty())
        removeLinkIfOurs(b.options.link, port->path);
    ::close(port->master);
    return status;
}
