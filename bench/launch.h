// Starting the virtual reader and other helpers for the benchmarks.
#ifndef BENCH_LAUNCH_H
#define BENCH_LAUNCH_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

// A floor's answering child: waits in poll() until fd has something to read
// (true), or ends the child once the benchmark (parent) has gone without
// closing its side.
inline bool requestWaiting(int fd, pid_t parent)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR)
        _exit(1);
    if (ready == 0 && getppid() != parent)
        _exit(0);
    return ready > 0;
}

// Starts program with args (no shell). Its standard output goes to outFd
// (-1: /dev/null). It gets this process's environment with the NAME=value
// entries of extraEnv added (replacing the same names). Returns the pid, or
// -1.
inline pid_t spawn(const std::string &program, const std::vector<std::string> &args, int outFd = -1,
                   const std::vector<std::string> &extraEnv = {})
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto &x : extraEnv)
            replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced)
            envp.push_back(*e);
    }
    for (const auto &x : extraEnv)
        envp.push_back(const_cast<char *>(x.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to timeoutMs for pid to end; its status and resource use go to
// status and usage. False if it is still running.
inline bool waitForExit(pid_t pid, int timeoutMs, int &status, rusage &usage)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            return true;
        if (done < 0 || std::chrono::steady_clock::now() > deadline)
            return false;
        ::poll(nullptr, 0, 1);
    }
}

// Waits until path exists, up to timeoutMs.
inline bool waitForPath(const std::string &path, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ::poll(nullptr, 0, 2);
    }
    return true;
}

inline void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Helpers (the virtual readers) that end with the benchmark, also when it
// ends early through std::exit.
inline std::vector<pid_t> &helpers()
{
    static std::vector<pid_t> pids;
    return pids;
}

inline pid_t helper(pid_t pid)
{
    helpers();  // made before the handler is registered, so that it is still there when the handler runs
    static const bool registered = std::atexit([] {
                                       for (pid_t p : helpers())
                                           stop(p);
                                       helpers().clear();
                                   }) == 0;
    (void)registered;
    helpers().push_back(pid);
    return pid;
}

// The command line of a benchmark against a program, PROGRAM WORKDIR (usage
// names them), with the library left to its defaults: no trace, its own
// deadline. Without them, says how it is used and exits with 2.
struct BenchArgs {
    std::string program, work;
};

inline BenchArgs benchArgs(int argc, char **argv, const char *usage)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s\n", usage);
        std::exit(2);
    }
    unsetenv("RFDLL_TRACE");
    unsetenv("RFDLL_TIMEOUT_MS");
    return {argv[1], argv[2]};
}

}  // namespace bench

#endif  // BENCH_LAUNCH_H
