// The look for a port's holders against its floor: a bare walk, on one
// thread, of every process's fd folder in /proc with a readlink() of each
// descriptor, the calls that reaching every descriptor takes and nothing
// more. Helper processes bring the machine to 31k descriptors in 480
// processes. Each side runs as a fresh process's first look (a child forked
// untimed for each, which times its own CPU, all its threads', and its wall
// time), in turns, each going first in every other turn; the look is timed
// as it is (on up to eight threads, one per core), on one thread alone, and
// on at most two and up to four threads.
#include "holders.h"
#include "holders_scan.h"
#include "loadholders.h"
#include "stats.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdlib.h>
#include <string>
#include <vector>

using namespace bench;

namespace {

// The floor: every descriptor of every process reached and read once.
bool bareWalk()
{
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = proc >= 0 ? ::fdopendir(::dup(proc)) : nullptr;
    if (!list)
        return false;
    std::vector<long> pids;
    while (const dirent *e = ::readdir(list))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
            pids.push_back(std::strtol(e->d_name, nullptr, 10));
    ::closedir(list);
    alignas(dirent64) char buffer[8192];
    char name[32], link[4096];
    long read = 0;
    for (const long pid : pids) {
        std::snprintf(name, sizeof name, "%ld/fd", pid);
        const int fds = ::openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fds < 0)
            continue;
        for (ssize_t n; (n = ::getdents64(fds, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                at += entry->d_reclen;
                if (entry->d_name[0] != '.')
                    read += ::readlinkat(fds, entry->d_name, link, sizeof link) > 0;
            }
        ::close(fds);
    }
    ::close(proc);
    return read > 0;
}

struct Sample {
    double cpu = -1, wall = -1;
};

// One run of what, in a child forked untimed: its CPU time (of all its
// threads) and wall time.
Sample inChild(const std::function<bool()> &what)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto start = Clock::now();
        const double cpu = cpuMicroseconds();
        const bool done = what();
        Sample s{cpuMicroseconds() - cpu, microseconds(Clock::now() - start)};
        if (!done)
            s = {};
        ::_exit(::write(report[1], &s, sizeof s) == sizeof s ? 0 : 1);
    }
    ::close(report[1]);
    Sample s;
    if (pid > 0 && ::read(report[0], &s, sizeof s) != sizeof s)
        s = {};
    ::close(report[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    const int turns = argc > 1 ? std::atoi(argv[1]) : 20;
    const Size before = measure();
    const Holders load(std::max(1L, 480 - before.processes), std::max(0L, 31000 - before.descriptors));
    const Size size = measure();

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return 1;
    const std::string port = ::ptsname(master);
    const auto look = [&port](rfdll::ScanShortcuts shortcuts) {
        return [&port, shortcuts] {
            rfdll::setScanShortcuts(shortcuts);
            return !rfdll::findHolders({port}).front();
        };
    };
    struct Case {
        std::string name;
        std::function<bool()> run;
        Pairs cpu, wall;  // against the floor's, in the same turns
    };
    std::vector<Case> cases = {
        {"as it is (up to 8 threads, one per core)", look({}), {}, {}},
        {"on one thread", look({true, true, true, 1}), {}, {}},
        {"on at most 2 threads", look({true, true, true, 2}), {}, {}},
        {"on up to 4 threads", look({true, true, true, 4}), {}, {}},
    };
    for (int turn = 0; turn < turns; ++turn)
        for (Case &c : cases) {
            Sample floor, side;
            for (int k = 0; k < 2; ++k) {
                if ((turn + k) % 2 == 0)
                    side = inChild(c.run);
                else
                    floor = inChild(bareWalk);
            }
            if (side.cpu < 0 || floor.cpu < 0) {
                std::fprintf(stderr, "bench_look: a look or the floor failed\n");
                return 1;
            }
            c.cpu.add(side.cpu, floor.cpu);
            c.wall.add(side.wall, floor.wall);
        }
    ::close(master);

    const std::string where = sizeText(size) + ", " + machineText();
    const auto ms = [](const Summary &s) {
        return figure({s.median / 1000, s.min / 1000, s.max / 1000}, "ms", "%.2f");
    };
    for (const Case &c : cases) {
        const bool main = &c == &cases.front();
        row("look for holders, a fresh process's first, " + c.name + ": CPU (" + where + ")", ms(c.cpu.sideSummary()),
            ms(c.cpu.floorSummary()) + " (the bare walk's CPU)", ratios(c.cpu), "-", main ? "≤ 1.10" : "-",
            !main || c.cpu.ratioOfMedians() <= 1.10);
        row("look for holders, a fresh process's first, " + c.name + ": wall (" + where + ")", ms(c.wall.sideSummary()),
            ms(c.wall.floorSummary()) + " (the bare walk's wall)", ratios(c.wall), "-", "-", true);
    }
    return 0;
}
