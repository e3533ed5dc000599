// What each of the look's three shortcuts buys, and what more threads
// than the look's two would: a full look over every
// process for one free port, with all of them, and with each one left out,
// timed in turns (wall time and this process's CPU time, medians). A
// helper process holds many descriptors, so that sharing one process's
// descriptors out has something to share. The port is opened here once
// more before each look and kept open, so that every look is a full one
// (the watch on free nodes does not trust a node this process has opened
// since its last full look and not closed).
#include "holders.h"
#include "holders_scan.h"
#include "stats.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bench;

namespace {

pid_t holdDescriptors(int count)
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(count) + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
        const int null = ::open("/dev/null", O_RDONLY);
        for (int i = 0; i < count && dup(null) >= 0; ++i) {
        }
        for (;;)
            pause();
    }
    return pid;
}

}  // namespace

int main(int argc, char **argv)
{
    const int turns = argc > 1 ? std::atoi(argv[1]) : 30;
    const pid_t helper = holdDescriptors(20000);  // before the port, which it must not inherit
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 1;
    const std::string port = ptsname(master);
    std::vector<int> own;
    sleep(1);  // the helper's descriptors made
    struct Row {
        const char *name;
        rfdll::ScanShortcuts shortcuts;
        std::vector<double> wall, cpu;
    };
    std::vector<Row> rows = {{"all three shortcuts", {true, true, true}, {}, {}},
                             {"without folder size as count", {false, true, true}, {}, {}},
                             {"without the kernel-thread memo", {true, false, true}, {}, {}},
                             {"without sharing past 128 descriptors", {true, true, false}, {}, {}},
                             {"on up to 8 threads (as before)", {true, true, true, 8}, {}, {}},
                             {"on up to 8 threads, without sharing past 128", {true, true, false, 8}, {}, {}}};
    for (int turn = 0; turn < turns + 2; ++turn) {
        for (Row &row : rows) {
            rfdll::setScanShortcuts(row.shortcuts);
            own.push_back(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            const Clock::time_point start = Clock::now();
            const double cpu = cpuMicroseconds();
            const auto found = rfdll::findHolders({port});
            if (found.front())
                return 2;
            if (turn >= 2) {  // the first looks learn the kernel threads
                row.wall.push_back(microseconds(Clock::now() - start));
                row.cpu.push_back(cpuMicroseconds() - cpu);
            }
        }
    }
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    for (const int fd : own)
        ::close(fd);
    ::close(master);
    const double baseWall = median(rows[0].wall), baseCpu = median(rows[0].cpu);
    std::printf("look for holders, one free port, %d turns, as uid %d, %ld cores, %.0f GiB, a process with 20000 "
                "descriptors\n",
                turns, int(getuid()), sysconf(_SC_NPROCESSORS_ONLN),
                double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE)) / double(1L << 30));
    for (const Row &row : rows)
        std::printf("  %-40s wall %8.0f us (%.2fx)  cpu %8.0f us (%.2fx)\n", row.name, median(row.wall),
                    median(row.wall) / baseWall, median(row.cpu), median(row.cpu) / baseCpu);
    return 0;
}
