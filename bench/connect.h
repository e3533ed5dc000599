// A timed connect through the library, for the benchmarks.
#ifndef BENCH_CONNECT_H
#define BENCH_CONNECT_H

#include "rfdll.h"
#include "stats.h"

#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The three commands a reader of our protocol carries out, with the sizes of
// their request and reply frames (beep carries its count).
struct ReaderCommand {
    const char *name;
    int32_t (*call)(int32_t);
    int out, back;
};
inline constexpr ReaderCommand kReaderCommands[] = {{"power on", turn_on, 7, 8},
                                                    {"power off", turn_off, 7, 8},
                                                    {"beep", [](int32_t h) { return dv_beep(h, 1); }, 8, 8}};

// The ports as RFDLL_PORTS lists them.
inline std::string joined(const std::vector<std::string> &list)
{
    std::string all;
    for (const auto &p : list)
        all += (all.empty() ? "" : ":") + p;
    return all;
}

// A connect with these candidate ports, which must find the reader at
// expectPort. Its preparation, untimed, calls closeFirst (which lets the
// last connection go) and sets RFDLL_PORTS; the connection it makes goes to
// connected.
inline Timed connectTo(const std::vector<std::string> &candidates, int expectPort, int32_t &connected,
                       void (*closeFirst)(), const char *who)
{
    const std::string ports = joined(candidates);
    return {[ports, closeFirst] {
                closeFirst();
                setenv("RFDLL_PORTS", ports.c_str(), 1);
            },
            [expectPort, &connected, who] {
                int32_t port = -1;
                connected = auto_open(&port);
                if (connected <= 0 || port != expectPort) {
                    std::fprintf(stderr, "%s: connect failed (%d, port %d, expected %d)\n", who, connected, port,
                                 expectPort);
                    return false;
                }
                return true;
            }};
}

// Becomes user, with the groups of its login (dialout among them), as an
// ordinary user's program runs.
inline bool becomeUser(const passwd &user)
{
    gid_t groups[64];
    int count = 64;
    if (::getgrouplist(user.pw_name, user.pw_gid, groups, &count) < 0)
        return false;
    return ::setgroups(std::size_t(count), groups) == 0 && ::setgid(user.pw_gid) == 0 && ::setuid(user.pw_uid) == 0 &&
           ::setenv("HOME", user.pw_dir, 1) == 0;
}

// A connect as a fresh process's first: a child, forked untimed (it knows
// nothing of the ports yet), times its one auto_open and reports it; -1 when
// it failed. With as, the child runs as that user (forked as root).
inline double freshConnect(const passwd *as = nullptr)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (as && !becomeUser(*as))
            ::_exit(1);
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

}  // namespace bench

#endif  // BENCH_CONNECT_H
