// The trace's output on POSIX systems: standard error or a regular file,
// never waited for.
#include "trace_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rfdll::traceout {
namespace {

int gFd = -1;           // where the trace goes, -1 when off
bool gOwnsFd = false;   // a file we opened (not standard error)
bool gRegular = false;  // a regular file, which takes any line at once

}  // namespace

bool outputOpen() { return gFd >= 0; }

void closeOutput()
{
    if (gOwnsFd)
        ::close(gFd);
    gFd = -1;
    gOwnsFd = false;
    gRegular = false;
}

// Only a regular file is traced to: a FIFO or a device could block us or
// have side effects when opened (a serial port raises its modem lines), and
// a symbolic link may have been put there by someone else to make us append
// to a file of theirs. Anything else leaves the trace off.
void openOutput(const std::string &setting)
{
    if (setting == "1") {
        // The program's own standard error, as it is: its flags belong to
        // the program, so a blocking one stays blocking and writeLine()
        // takes care never to wait on it. A copy of our own, so that if the
        // program has closed its standard error the trace stays off, rather
        // than going to whatever takes descriptor 2 next (such as a port).
        gFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        gOwnsFd = gFd >= 0;
        struct stat st {};
        gRegular = gFd >= 0 && ::fstat(gFd, &st) == 0 && S_ISREG(st.st_mode);
        return;
    }
    struct stat st {};
    if (::lstat(setting.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return;
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(setting.c_str(), flags, 0666);
    if (fd < 0)
        return;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced since the look above
        ::close(fd);
        return;
    }
    gFd = fd;
    gOwnsFd = true;
    gRegular = true;
}

// Whether the file we trace to is still the one at setting's path: one that
// was removed or moved away (a log rotated) is let go, and the next connect
// starts a new file there.
bool stillAt(const std::string &setting)
{
    if (!gOwnsFd || setting == "1")
        return true;
    struct stat ours {
    }, there{};
    return ::fstat(gFd, &ours) == 0 && ::lstat(setting.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
           ours.st_ino == there.st_ino;
}

// One write(), never waiting: the line goes out whole if the output takes it
// at once, otherwise what did not go is dropped. A pipe that polls writable
// has room for at least PIPE_BUF bytes, so a line no longer than that does
// not block even on a blocking descriptor: to anything but a regular file, a
// longer line (a port with a very long name) is cut to that, and says so.
//
// A pipe whose reader has gone answers with SIGPIPE, which would end the
// process. The signal's disposition belongs to the program, so it is blocked
// in this thread for the write instead, and the one the write raised is taken
// back before it is unblocked (unless one was already pending, which is the
// program's).
void writeLine(const std::string &whole)
{
    if (gFd < 0)
        return;
    static constexpr std::string_view kCut = " [cut]\n";
    std::string cut;
    if (!gRegular && whole.size() > PIPE_BUF)
        cut = whole.substr(0, PIPE_BUF - kCut.size()) + std::string(kCut);
    const std::string &line = cut.empty() ? whole : cut;
    pollfd p{gFd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))
        return;

    sigset_t pipeSignal, mask, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &mask);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    const ssize_t written = ::write(gFd, line.data(), line.size());

    if (written < 0 && errno == EPIPE && !wasPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

std::tm utc(std::time_t seconds)
{
    std::tm t{};
    gmtime_r(&seconds, &t);
    return t;
}

}  // namespace rfdll::traceout
