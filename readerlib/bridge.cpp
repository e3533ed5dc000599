#include "bridge.h"

#include "rfdll.h"
#include "trace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <utility>
#include <vector>
#include <unistd.h>

extern char **environ;

namespace rfdll {
namespace {

constexpr const char *kProgram = "rfnfcbridge";
const char kAnchor = 0;  // an object of the library's own, to find its file by

// The folder the library's own file is in: as the loader gives it, or, when
// it was loaded by a relative name, as the process's mappings show it.
std::string libraryFolder()
{
    Dl_info info{};
    std::string file;
    if (dladdr(&kAnchor, &info) && info.dli_fname)
        file = info.dli_fname;
    if (file.empty() || file[0] != '/') {
        file.clear();
        const auto at = reinterpret_cast<std::uintptr_t>(&kAnchor);
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (file.empty() && std::getline(maps, line)) {
            unsigned long from = 0, to = 0;
            const std::size_t slash = line.find('/');
            if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && at >= from && at < to &&
                slash != std::string::npos)
                file = line.substr(slash);
        }
    }
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// This process's id, asked of the kernel once and again after each fork():
// every call on a bridge asks whether it is this process's, and a system
// call for it costs as much as a tenth of the whole request on a busy
// virtual machine.
std::atomic<pid_t> gSelf{0};

pid_t self()
{
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { gSelf.store(0); }); });
    pid_t pid = gSelf.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        gSelf.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int highCopy(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return copy;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Standard input and output on /dev/null, the socket on 3, the pipe on
// standard error, and nothing else of ours; every signal as the system has
// it, none blocked.
pid_t spawn(const std::string &program, int socket, int errors)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors, 2);
    posix_spawn_file_actions_adddup2(&actions, socket, bridge::kSocketFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, bridge::kSocketFd + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string parent = std::to_string(::getpid());
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(parent.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// By its pidfd where there is one, so that the signal can reach no other
// process, even one that has taken over a pid reaped behind our back.
void killIt(pid_t pid, int pidfd)
{
    if (pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    else
        ::kill(pid, SIGKILL);
}

// A bridge killed past its deadline normally ends at once, and is waited
// for; one inside a USB transfer or reset that the kernel does not interrupt
// ends when that does, which may be hundreds of milliseconds on. Such a
// bridge (one that may hold a USB reader) is waited for this much longer,
// and after that reaped later (at the next bridge's start, or its
// reader's release), so that no call waits past its bound for it.
constexpr std::chrono::milliseconds kReapGrace{5};

std::mutex gStoppedLock;
std::vector<std::pair<pid_t, int>> gStopped;  // killed, not reaped yet: pid and pidfd (-1 where none)

// Reaps those that have ended since; never waits.
void reapStoppedNow()
{
    const std::lock_guard lock(gStoppedLock);
    std::erase_if(gStopped, [](const std::pair<pid_t, int> &b) {
        siginfo_t info{};
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(b.first), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0)
            return false;  // still ending
        if (b.second >= 0)
            ::close(b.second);
        return true;  // reaped, or not ours to reap (a forked copy's, SIGCHLD ignored)
    });
}

std::string howItEnded(const siginfo_t &info)
{
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        return "libnfc ended by signal " + std::to_string(info.si_status) + " (" + strsignal(info.si_status) + ")";
    return "the NFC bridge ended with status " + std::to_string(info.si_status);
}

}  // namespace

std::unique_ptr<Bridge> Bridge::start(const std::string &port, std::string &why)
{
    reapStoppedNow();
    const std::string folder = libraryFolder();
    if (folder.empty()) {
        why = "the library's own folder is not known, where " + std::string(kProgram) + " would be";
        return nullptr;
    }
    const std::string program = folder + "/" + kProgram;
    if (::access(program.c_str(), X_OK) != 0) {
        why = program + ": " + std::strerror(errno);
        return nullptr;
    }
    int pair[2], pipeFds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::string("no socket pair: ") + std::strerror(errno);
        return nullptr;
    }
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    // Above the descriptors the child's are made on, so that no dup2 there
    // overwrites another's source.
    int ours = highCopy(pair[0]), theirs = highCopy(pair[1]);
    int errors = highCopy(pipeFds[0]), errorsTheirs = highCopy(pipeFds[1]);
    const pid_t pid =
        ours >= 0 && theirs >= 0 && errors >= 0 && errorsTheirs >= 0 ? spawn(program, theirs, errorsTheirs) : -1;
    const int spawnErrno = errno;
    closeFd(theirs);
    closeFd(errorsTheirs);
    if (pid < 0) {
        closeFd(ours);
        closeFd(errors);
        why = program + " did not start: " + std::strerror(spawnErrno);
        return nullptr;
    }
    ::fcntl(errors, F_SETFL, O_NONBLOCK);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    try {
        return std::unique_ptr<Bridge>(new Bridge(pid, pidfd, ours, errors, port));
    } catch (...) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(ours);
        ::close(errors);
        if (pidfd >= 0)
            ::close(pidfd);
        throw;
    }
}

Bridge::Bridge(pid_t pid, int pidfd, int socket, int errors, std::string port)
    : m_pid(pid), m_pidfd(pidfd), m_socket(socket), m_errors(errors), m_port(std::move(port)), m_owner(self())
{}

Bridge::~Bridge()
{
    if (!inherited() && !m_gone) {
        readErrors();
        reap(Clock::now());
    }
    closeDescriptors();
}

bool Bridge::inherited() const { return m_owner != self(); }

void Bridge::closeDescriptors()
{
    closeFd(m_socket);
    closeFd(m_errors);
    closeFd(m_pidfd);
}

void Bridge::traceErrorLine(std::string line)
{
    // What libnfc says about one request, up to this many lines: one that
    // talks without end fills neither the trace nor the call's time.
    constexpr unsigned kTracedLines = 64;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.empty() || m_tracedLines > kTracedLines)
        return;
    if (++m_tracedLines > kTracedLines)
        traceNote(m_port, "libnfc: more lines than " + std::to_string(kTracedLines) + ", left out");
    else
        traceNote(m_port, "libnfc: " + line);
}

// What the bridge has written to its standard error so far, each line into
// the trace; never waits, and reads one pipe's worth at most, so that a
// bridge that writes without end cannot keep the caller here.
void Bridge::readErrors()
{
    constexpr std::size_t kLongest = 1024;
    constexpr std::size_t kAtOnce = 64 * 1024;
    char chunk[4096];
    for (std::size_t read = 0; m_errors >= 0 && read < kAtOnce; read += sizeof chunk) {
        const ssize_t n = ::read(m_errors, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0) {  // its end: the bridge has gone
                closeFd(m_errors);
                traceErrorLine(std::exchange(m_partial, {}));
            }
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            m_partial += chunk[i];
            if (chunk[i] == '\n' || m_partial.size() >= kLongest)
                traceErrorLine(std::exchange(m_partial, {}));
        }
    }
}

std::string Bridge::reap(Clock::time_point deadline)
{
    if (m_gone)
        return "the NFC bridge has ended";
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        int left;
        while ((left = remainingMs(deadline)) > 0 && ::poll(&p, 1, left) < 0 && errno == EINTR) {
        }
    }
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
        killIt(m_pid, m_pidfd);  // still running past the deadline
        if (m_pidfd >= 0 && m_usb) {
            const Clock::time_point graceEnd = std::max(deadline, Clock::now()) + kReapGrace;
            pollfd p{m_pidfd, POLLIN, 0};
            int left;
            while ((left = remainingMs(graceEnd)) > 0 && ::poll(&p, 1, left) < 0 && errno == EINTR) {
            }
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
                m_gone = true;
                const std::lock_guard lock(gStoppedLock);
                gStopped.emplace_back(m_pid, std::exchange(m_pidfd, -1));
                return "the NFC bridge was stopped";
            }
        } else {
            while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED) < 0 && errno == EINTR) {
            }
        }
    }
    m_gone = true;
    closeFd(m_pidfd);
    // A host that has SIGCHLD ignored, or that reaps any child itself, leaves
    // nothing to tell.
    return info.si_pid == m_pid ? howItEnded(info) : "the NFC bridge ended";
}

Bridge::Call Bridge::ended(const std::string &during, Clock::time_point deadline)
{
    readErrors();
    Call c;
    c.end = Call::End::Ended;
    c.why = reap(deadline) + " during " + during;
    readErrors();
    return c;
}

Bridge::Call Bridge::call(const bridge::Request &request, Clock::time_point deadline, const std::string &during)
{
    post(request);
    return await(deadline, during);
}

void Bridge::post(const bridge::Request &request)
{
    if (m_gone)
        return;
    m_tracedLines = 0;
    const std::string m = bridge::encode(request);
    m_unsent = ::send(m_socket, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
}

Bridge::Call Bridge::await(Clock::time_point deadline, const std::string &during)
{
    if (m_gone)
        return {Call::End::Ended, {}, "the NFC bridge has ended"};
    if (m_unsent)
        return ended(during, deadline);
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_errors, POLLIN, 0}};
        const int left = remainingMs(deadline);
        const int ready = left > 0 ? ::poll(fds, 2, left) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            readErrors();
            killIt(m_pid, m_pidfd);
            reap(deadline);
            readErrors();
            return {Call::End::TimedOut, {}, "libnfc did not return in time during " + during + "; stopped"};
        }
        if (!fds[0].revents) {
            readErrors();
            continue;
        }
        char reply[bridge::kMaxMessage];
        const ssize_t n = ::recv(m_socket, reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        const std::optional<bridge::Reply> r =
            n > 0 ? bridge::decodeReply(std::string_view(reply, static_cast<std::size_t>(n))) : std::nullopt;
        if (!r)
            return ended(during, deadline);
        // What it wrote to its standard error before it replied is in the
        // pipe by now, and this poll saw it: the pipe is read only then.
        if (fds[1].revents)
            readErrors();
        return {Call::End::Replied, *r, {}};
    }
}

void Bridge::reapStopped() { reapStoppedNow(); }

void Bridge::finish(Clock::time_point deadline)
{
    readErrors();
    reap(deadline);
    readErrors();
}

}  // namespace rfdll
