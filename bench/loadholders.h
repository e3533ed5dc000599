// Processes that hold descriptors, for the benchmarks of the look for a
// port's holders: what is open on the machine, and helpers that hold more.
#ifndef BENCH_LOADHOLDERS_H
#define BENCH_LOADHOLDERS_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

struct Size {
    long descriptors = 0, processes = 0;
};

// What is open on the machine now, as this process can see it.
inline Size measure()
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
    // With as, they run as that user (and its own group alone).
    Holders(int processes, long descriptors, const passwd *as = nullptr)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            std::exit(1);
        for (int i = 0; i < processes; ++i) {
            const long mine = descriptors / processes + (i < descriptors % processes);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(ready[0]);
                if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->pw_gid) != 0 || ::setuid(as->pw_uid) != 0))
                    ::_exit(1);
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

inline std::string sizeText(const Size &s)
{
    return std::to_string(s.descriptors) + " descriptors in " + std::to_string(s.processes) + " processes";
}

// "8 cores, 23 GiB": the machine's size.
inline std::string machineSize()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    char text[64];
    std::snprintf(text, sizeof text, "%ld cores, %.0f GiB", ::sysconf(_SC_NPROCESSORS_ONLN),
                  double(pages) * double(pageSize) / double(1L << 30));
    return text;
}

// "8 cores, 23 GiB, as root (uid 0)": the machine's size and the user a
// row ran as.
inline std::string machineText()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    const double gib = double(pages) * double(pageSize) / double(1L << 30);
    const passwd *pw = ::getpwuid(::geteuid());
    char text[160];
    std::snprintf(text, sizeof text, "%ld cores, %.0f GiB, as %s (uid %d)", ::sysconf(_SC_NPROCESSORS_ONLN), gib,
                  pw ? pw->pw_name : "?", int(::geteuid()));
    return text;
}

}  // namespace bench

#endif  // BENCH_LOADHOLDERS_H
