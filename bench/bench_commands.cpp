// Reader commands and connects through the real librfdll.so to the virtual
// reader, against a bare write/read ping-pong on a pseudo-terminal pair.
#include "rfdll.h"
#include "launch.h"
#include "stats.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <thread>

using namespace bench;

namespace {

constexpr int kCommands = 2000;

// The floor: a child on the master side answers each 7-byte request with 8
// bytes (the sizes of a power-on request and its reply), as fast as it can; the parent times write-to-reply on the slave.
std::vector<double> pingPong(int rounds)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    const pid_t child = fork();
    if (child == 0) {
        unsigned char in[64], out[8] = {0xA5, 1, 0, 0, 0x90, 0, 0, 0};
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = ::read(master, in + have, sizeof in - have);
            if (n <= 0)
                _exit(0);
            have += std::size_t(n);
            while (have >= 7) {
                if (::write(master, out, sizeof out) != sizeof out)
                    _exit(1);
                std::memmove(in, in + 7, have - 7);
                have -= 7;
            }
        }
    }
    std::vector<double> samples;
    unsigned char request[7] = {0xA5, 0, 0, 0, 0x10, 0, 0}, reply[16];
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (::write(slave, request, sizeof request) != sizeof request)
            break;
        std::size_t got = 0;
        while (got < 8) {
            pollfd p{slave, POLLIN, 0};
            ::poll(&p, 1, 1000);
            const ssize_t n = ::read(slave, reply + got, sizeof reply - got);
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        samples.push_back(microseconds(Clock::now() - start));
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::close(slave);
    ::close(master);
    return samples;
}

template <typename F>
std::vector<double> timeEach(int rounds, F f)
{
    std::vector<double> samples;
    samples.reserve(std::size_t(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        samples.push_back(microseconds(Clock::now() - start));
    }
    return samples;
}

// Threads that each wait on a reader that never answers a command: every
// turn_on takes the whole deadline.
class Waiters {
public:
    explicit Waiters(const std::vector<int32_t> &handles)
    {
        for (int32_t h : handles)
            m_threads.emplace_back([this, h] {
                ++m_started;
                while (!m_stop)
                    turn_on(h);
            });
        while (m_started < int(handles.size()))
            std::this_thread::yield();
        // Each is inside its first call within a few microseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Waiters()
    {
        m_stop = true;
        for (auto &t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_started = 0;
    std::vector<std::thread> m_threads;
};

std::string ports(const std::vector<std::string> &list)
{
    std::string joined;
    for (const auto &p : list)
        joined += (joined.empty() ? "" : ":") + p;
    return joined;
}

// Times auto_open (closing again after each) with these candidate ports.
std::vector<double> connects(const std::vector<std::string> &candidates, int rounds, int expectPort)
{
    setenv("RFDLL_PORTS", ports(candidates).c_str(), 1);
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        int32_t port = -1;
        const auto start = Clock::now();
        const int32_t handle = auto_open(&port);
        samples.push_back(microseconds(Clock::now() - start));
        if (handle <= 0 || port != expectPort) {
            std::fprintf(stderr, "bench: connect failed (%d, port %d)\n", handle, port);
            std::exit(1);
        }
        closecomm(handle);
    }
    return samples;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_commands RFEMU WORKDIR\n");
        return 2;
    }
    const std::string emu = argv[1], work = argv[2];
    unsetenv("RFDLL_TRACE");
    unsetenv("RFDLL_TIMEOUT_MS");
    const int deadlineMs = 200;

    const std::string readerLink = work + "/reader";
    const pid_t reader = spawn(emu, {"--link", readerLink});
    // Readers that identify themselves and then never answer again.
    constexpr int kWaiters = 7;
    std::vector<pid_t> mute;
    std::vector<std::string> muteLinks;
    for (int i = 0; i < kWaiters; ++i) {
        muteLinks.push_back(work + "/mute" + std::to_string(i));
        mute.push_back(spawn(emu, {"--silent", "--faults-after", "1", "--link", muteLinks.back()}));
    }
    std::vector<pid_t> silent;
    std::vector<std::string> silentLinks;
    for (int i = 0; i < 8; ++i) {
        silentLinks.push_back(work + "/silent" + std::to_string(i));
        silent.push_back(spawn(emu, {"--silent", "--link", silentLinks.back()}));
    }
    if (!waitForPath(readerLink))
        return 1;
    for (const auto &l : silentLinks)
        if (!waitForPath(l))
            return 1;
    for (const auto &l : muteLinks)
        if (!waitForPath(l))
            return 1;

    const Summary floor = summarise(pingPong(kCommands));

    setenv("RFDLL_PORTS", readerLink.c_str(), 1);
    int32_t port = 0;
    const int32_t h = auto_open(&port);
    if (h <= 0)
        return 1;
    struct Cmd {
        const char *name;
        int32_t (*call)(int32_t);
    };
    const Cmd commands[] = {{"power on", turn_on}, {"power off", turn_off}, {"beep", [](int32_t x) { return dv_beep(x, 1); }}};
    for (const Cmd &c : commands) {
        const Summary s = summarise(timeEach(kCommands, [&] {
            if (c.call(h) != 0)
                std::exit(1);
        }));
        row(std::string("command: ") + c.name + " round trip (p99 " + number(s.p99, "%.1f") + " µs; floor p99 " +
                number(floor.p99, "%.1f") + " µs)",
            figure(s, "µs"), figure(floor, "µs"), number(s.median / floor.median), "≤ 2.00",
            s.median <= 2 * floor.median);
    }

    // A good reader's command while other threads wait on readers that never
    // answer, in blocks that alternate with the same command alone.
    std::vector<int32_t> muteHandles;
    for (const auto &l : muteLinks) {
        setenv("RFDLL_PORTS", l.c_str(), 1);
        int32_t p = 0;
        muteHandles.push_back(auto_open(&p));
        if (muteHandles.back() <= 0)
            return 1;
    }
    std::vector<double> busy, quiet;
    for (int block = 0; block < 10; ++block) {
        {
            const Waiters waiters(muteHandles);
            const auto b = timeEach(kCommands / 10, [&] {
                if (turn_on(h) != 0)
                    std::exit(1);
            });
            busy.insert(busy.end(), b.begin(), b.end());
        }
        const auto q = timeEach(kCommands / 10, [&] {
            if (turn_on(h) != 0)
                std::exit(1);
        });
        quiet.insert(quiet.end(), q.begin(), q.end());
    }
    for (int32_t m : muteHandles)
        closecomm(m);
    const Summary contended = summarise(busy), calm = summarise(quiet);
    row("command: power on while " + std::to_string(kWaiters) + " threads wait on silent readers (max " +
            number(contended.max / 1000, "%.2f") + " ms)",
        figure(contended, "µs"), figure(calm, "µs") + " (alone, alternating blocks)",
        number(contended.median / calm.median), "≤ 2.00", contended.median <= 2 * calm.median);
    closecomm(h);

    const Summary alone = summarise(connects({readerLink}, 50, 0));
    row("connect: reader alone", figure(alone, "µs"), figure(floor, "µs") + " (round trip)",
        number(alone.median / floor.median), "≤ 3.00", alone.median <= 3 * floor.median);

    std::vector<std::string> behindSilent = silentLinks;
    behindSilent.push_back(readerLink);
    const Summary slow = summarise(connects(behindSilent, 10, 8));
    const double deadlineUs = deadlineMs * 1000.0;
    row("connect: reader behind 8 silent ports", figure(slow, "µs"), number(deadlineUs, "%.0f") + " µs (deadline)",
        number(slow.median / deadlineUs), "≤ 1.10", slow.median <= 1.1 * deadlineUs);

    std::vector<std::string> behindAbsent;
    for (int i = 0; i < 64; ++i)
        behindAbsent.push_back(work + "/absent/ttyUSB" + std::to_string(i));
    behindAbsent.push_back(readerLink);
    const Summary far = summarise(connects(behindAbsent, 50, 64));
    const double perAbsent = (far.median - alone.median) / 64;
    row("connect: reader behind 64 absent paths", figure(far, "µs"),
        "reader alone " + number(alone.median, "%.1f") + " µs", number(perAbsent, "%.2f") + " µs per path",
        "≤ 10 µs per path", perAbsent <= 10);

    stop(reader);
    for (pid_t p : silent)
        stop(p);
    for (pid_t p : mute)
        stop(p);
    return 0;
}
