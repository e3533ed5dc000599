#include "trace.h"

#include "printable.h"
#include "settings.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>

#ifndef _WIN32
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace rfdll {
namespace {

// The trace is written from every thread that talks to a reader and is
// reconfigured by auto_open at any time, so its state is guarded by a lock of
// its own. A line is never waited for (a full pipe, a reader of the trace
// that has stopped reading): it is written at once or dropped, so the lock is
// only ever held briefly.
std::mutex gLock;
std::atomic<bool> gOn{false};  // a quick look without the lock, for when the trace is off
std::string gSetting;          // the RFDLL_TRACE value the trace was opened for

#ifdef _WIN32

std::FILE *gOut = nullptr;  // where the trace goes, null when off
bool gOwnsFile = false;     // a file we opened (not standard error)

bool outputOpen() { return gOut != nullptr; }

void closeOutput()
{
    if (gOwnsFile)
        std::fclose(gOut);
    gOut = nullptr;
    gOwnsFile = false;
}

void openOutput(const std::string &setting)
{
    if (setting == "1") {
        gOut = stderr;
        return;
    }
    // Appending, and not handed down to programs we might start ("N").
    gOut = std::fopen(setting.c_str(), "aN");
    gOwnsFile = gOut != nullptr;
}

void writeLine(const std::string &line)
{
    if (!gOut)
        return;
    std::fputs(line.c_str(), gOut);
    std::fflush(gOut);
}

// A file open here cannot be removed or renamed on Windows.
bool stillAt(const std::string &) { return true; }

#else

int gFd = -1;          // where the trace goes, -1 when off
bool gOwnsFd = false;  // a file we opened (not standard error)
bool gRegular = false; // a regular file, which takes any line at once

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
    struct stat ours {}, there {};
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

#endif

std::string timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros));
    return text;
}

void emit(const std::string &line)
{
    const int savedErrno = errno;  // tracing leaves the caller's errno alone
    {
        std::lock_guard lock(gLock);
        writeLine(line);
    }
    errno = savedErrno;
}

// A trace file that has grown past kTraceLimit is moved to FILE.old (in
// place of an older one) at the next connect, and a new one is begun: a
// trace left on stays bounded. Only a regular file is ever moved. True
// when it was.
constexpr std::uintmax_t kTraceLimit = 1024 * 1024;
bool startAfresh(const std::string &path)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status) || std::filesystem::file_size(path, ec) < kTraceLimit || ec)
        return false;
    std::filesystem::rename(path, path + ".old", ec);
    return !ec;
}

}  // namespace

void configureTrace()
{
    const Settings settings = currentSettings();
    const std::string &setting = settings.trace;
    {
        std::lock_guard lock(gLock);
        if (setting != gSetting || !stillAt(setting) || (setting != "1" && startAfresh(setting))) {
            closeOutput();
            gSetting = setting;
            if (!setting.empty())
                openOutput(setting);
            gOn.store(outputOpen(), std::memory_order_relaxed);
        }
    }
    for (const std::string &problem : settings.problems)
        traceNote("settings", problem);
}

void traceBytes(const std::string &port, const char *direction, std::span<const std::uint8_t> bytes)
{
    if (!gOn.load(std::memory_order_relaxed))
        return;
    // The hex, then the same bytes as text between bars: printable ASCII as
    // itself, anything else as '.', so an identity or a stray line of text
    // on the wire can be read at a glance.
    std::string line = timestamp() + " " + printable(port) + " " + direction;
    std::string text;
    line.reserve(line.size() + 4 * bytes.size() + 5);
    text.reserve(bytes.size());
    char hex[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
        text += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
    }
    emit(line + "  |" + text + "|\n");
}

void traceNote(const std::string &port, const std::string &note)
{
    if (gOn.load(std::memory_order_relaxed))
        emit(timestamp() + " " + printable(port) + " " + printable(note) + "\n");
}

}  // namespace rfdll
