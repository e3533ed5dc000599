// The look for other holders of a port as the rest of the system grows:
// connect to the reader alone with helper processes holding descriptors,
// at this machine's own size, at 31k descriptors in 480 processes and at
// 50k, each as the first connect of a fresh process (a program's first
// "Connet Reader") and as a later connect in the same process. Each is timed
// in turns with the floor of the existing connect rows: the identify
// exchange on a pseudo-terminal pair.
#include "rfdll.h"
#include "connect.h"
#include "launch.h"
#include "ptyfloor.h"
#include "stats.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bench;

namespace {

struct Size {
    long descriptors = 0, processes = 0;
};

// What is open on the machine now, as this process can see it.
Size measure()
{
    Size s;
    DIR *proc = ::opendir("/proc");
    while (const dirent *e = proc ? ::readdir(proc) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        ++s.processes;
        const std::string fd = std::string("/proc/") + e->d_name + "/fd";
        if (DIR *fds = ::opendir(fd.c_str())) {
            while (const dirent *f = ::readdir(fds))
                s.descriptors += f->d_name[0] != '.';
            ::closedir(fds);
        }
    }
    if (proc)
        ::closedir(proc);
    return s;
}

// Processes that hold descriptors and wait: a socket pair, a pipe,
// /dev/null and a regular file, duplicated in turns, as a desktop's
// programs hold mostly sockets and pipes. Each raises its own soft limit on
// descriptors to what it needs.
class Holders {
public:
    Holders(int processes, long descriptors)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            std::exit(1);
        for (int i = 0; i < processes; ++i) {
            const long mine = descriptors / processes + (i < descriptors % processes);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(ready[0]);
                hold(mine, ready[1]);
            }
            if (pid < 0)
                std::exit(1);
            m_pids.push_back(pid);
        }
        ::close(ready[1]);
        char byte;
        for (int i = 0; i < processes; ++i)
            if (::read(ready[0], &byte, 1) != 1)
                std::exit(1);
        ::close(ready[0]);
    }
    ~Holders()
    {
        for (pid_t p : m_pids)
            ::kill(p, SIGKILL);
        for (pid_t p : m_pids)
            ::waitpid(p, nullptr, 0);
    }

private:
    // The descriptors this process has open.
    static long openHere()
    {
        long n = 0;
        DIR *fds = ::opendir("/proc/self/fd");
        while (const dirent *e = fds ? ::readdir(fds) : nullptr)
            n += e->d_name[0] != '.';
        if (fds)
            ::closedir(fds);
        return n - 1;  // not the folder's own
    }
    [[noreturn]] static void hold(long count, int ready)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(count) + 64);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        int kinds[5];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, kinds);
        if (::pipe2(kinds + 2, O_CLOEXEC) != 0)
            ::_exit(1);
        kinds[4] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        long open = openHere() - 1;  // with what it has of the benchmark's own, but the pipe it closes below
        for (long i = 0; open < count; ++i, ++open)
            if (::dup(i % 6 == 5 ? file : kinds[i % 5]) < 0)
                break;
        char byte = 1;
        if (::write(ready, &byte, 1) != 1)
            ::_exit(1);
        ::close(ready);
        for (;;)
            ::pause();
    }

    std::vector<pid_t> m_pids;
};

int32_t gConnected = 0;

void closeConnected()
{
    if (gConnected > 0)
        closecomm(gConnected);
    gConnected = 0;
}

// A connect as a fresh process's first: a child, forked untimed (it knows
// nothing of the ports yet), times its one auto_open and reports it; -1 when
// it failed.
double freshConnect()
{
    closeConnected();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto start = Clock::now();
        int32_t port = -1;
        const int32_t h = auto_open(&port);
        const double us = h > 0 && port == 0 ? microseconds(Clock::now() - start) : -1;
        if (h > 0)
            closecomm(h);
        ::_exit(::write(report[1], &us, sizeof us) == sizeof us ? 0 : 1);
    }
    ::close(report[1]);
    double us = -1;
    if (pid > 0 && ::read(report[0], &us, sizeof us) != sizeof us)
        us = -1;
    ::close(report[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return us;
}

struct Figures {
    Size size;
    Pairs fresh, later;
};

std::string sizeText(const Size &s)
{
    return std::to_string(s.descriptors) + " descriptors in " + std::to_string(s.processes) + " processes";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_holders RFEMU WORKDIR\n");
        return 2;
    }
    const std::string emu = argv[1], work = argv[2];
    unsetenv("RFDLL_TRACE");
    unsetenv("RFDLL_TIMEOUT_MS");

    const std::string readerLink = work + "/holders-reader";
    helper(spawn(emu, {"--link", readerLink}));
    if (!waitForPath(readerLink))
        return 1;
    setenv("RFDLL_PORTS", readerLink.c_str(), 1);
    PtyFloor pty;
    const Timed floor{{}, [&pty] { return pty.exchange(7, 13); }};
    const Timed later = connectTo({readerLink}, 0, gConnected, closeConnected, "bench_holders");

    // Fresh processes' connects and the floor in turns, each going first
    // every other time; then this process's later connects, likewise.
    const auto run = [&](int freshRounds, int laterRounds) {
        Figures f;
        f.size = measure();
        for (int r = 0; r < freshRounds; ++r) {
            double side = -1, base = 0;
            for (int k = 0; k < 2; ++k) {
                if ((r + k) % 2 == 0) {
                    side = freshConnect();
                } else {
                    const auto start = Clock::now();
                    if (!floor.call())
                        std::exit(1);
                    base = microseconds(Clock::now() - start);
                }
            }
            if (side < 0) {
                std::fprintf(stderr, "bench_holders: a fresh process's connect failed\n");
                std::exit(1);
            }
            f.fresh.add(side, base);
        }
        later.prepare();
        later.call();  // this process's first, untimed
        f.later = interleave(laterRounds, later, floor);
        closeConnected();
        return f;
    };

    // This machine as it is; then helpers up to 480 processes holding 31k
    // descriptors in all, and the same processes holding 50k.
    const Figures base = run(40, 200);
    const Size now = measure();
    const int extraProcesses = std::max(1L, 480 - now.processes);
    Figures desktop, big;
    {
        const Holders holders(extraProcesses, std::max(0L, 31000 - now.descriptors));
        desktop = run(20, 200);
    }
    {
        const Holders holders(extraProcesses, std::max(0L, 50000 - now.descriptors));
        big = run(20, 200);
    }

    const auto ms = [](const Pairs &p) { return p.sideSummary().median / 1000; };
    const std::string floorText = " (identify)";
    const auto show = [&](const std::string &what, const Pairs &p, const std::string &goal, bool met) {
        row(what, figure(p.sideSummary(), "µs"), figure(p.floorSummary(), "µs") + floorText, ratios(p), realLine(20),
            goal, met);
    };
    // Today's rows (docs/benchmarks.md before this look changed): the reader
    // alone at 43.98 times its floor.
    constexpr double kToday = 43.98;
    show("connect: reader alone, this machine (" + sizeText(base.size) + "), a fresh process's first", base.fresh,
         "≤ " + number(kToday) + " (today's ratio)", base.fresh.ratioOfMedians() <= kToday);
    show("connect: reader alone, this machine, a later one in the same process", base.later,
         "≤ " + number(kToday) + " (today's ratio)", base.later.ratioOfMedians() <= kToday);
    show("connect: reader alone, " + sizeText(desktop.size) + ", a fresh process's first", desktop.fresh, "≤ 30 ms",
         ms(desktop.fresh) <= 30);
    show("connect: reader alone, " + sizeText(desktop.size) + ", a later one in the same process", desktop.later,
         "≤ 5 ms", ms(desktop.later) <= 5);
    show("connect: reader alone, " + sizeText(big.size) + ", a fresh process's first", big.fresh,
         "≤ 1.5 × the 31k figure (" + number(1.5 * ms(desktop.fresh)) + " ms)",
         ms(big.fresh) <= 1.5 * ms(desktop.fresh));
    show("connect: reader alone, " + sizeText(big.size) + ", a later one in the same process", big.later,
         "≤ 1.5 × the 31k figure (" + number(1.5 * ms(desktop.later)) + " ms)",
         ms(big.later) <= 1.5 * ms(desktop.later));
    // Growth: what each further descriptor on the machine adds, from this
    // machine's size to 50k (was 3.4 µs).
    const double added = double(big.size.descriptors - base.size.descriptors);
    const auto perDescriptor = [&](const Pairs &small, const Pairs &large) {
        return (large.medianOfDifferences() - small.medianOfDifferences()) / added;
    };
    const double freshGrowth = perDescriptor(base.fresh, big.fresh);
    const double laterGrowth = perDescriptor(base.later, big.later);
    row("connect: growth with the descriptors on the machine, " + std::to_string(base.size.descriptors) + " → " +
            std::to_string(desktop.size.descriptors) + " → " + std::to_string(big.size.descriptors) +
            " (fresh process: " + number(ms(base.fresh)) + ", " + number(ms(desktop.fresh)) + ", " +
            number(ms(big.fresh)) + " ms; later: " + number(ms(base.later)) + ", " + number(ms(desktop.later)) + ", " +
            number(ms(big.later)) + " ms)",
        number(freshGrowth * 1000, "%.1f") + " ns per descriptor, fresh process; " +
            number(laterGrowth * 1000, "%.1f") + " ns later",
        "the differences to the floor", "-", "-", "≤ 1000 ns fresh, ≤ 100 ns later (was 3400 ns)",
        freshGrowth <= 1.0 && laterGrowth <= 0.1);
    return 0;
}
