// Serial lines on POSIX systems: termios and poll().
#include "hangwatch.h"
#include "rfdll.h"
#include "serialline.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <map>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

namespace rfdll {

DeviceCheck checkDevice(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Absent, or there but not to be looked at (a path too long, a folder
        // this user may not enter, a loop of links): then say why.
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR)
            return {false, {}, {}};
        return {true, {}, std::strerror(e)};
    }
    if (!S_ISCHR(st.st_mode))
        return {true, {}, {}};  // not a device: never opened
    // Names that stand for whichever terminal is current: the
    // process's own terminal (/dev/tty), the console, the current virtual
    // console. Taking one would turn the operator's own terminal into the
    // reader's line, under a name that no other program's open files show.
    // And /dev/ptmx makes a new pseudo-terminal at each open.
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    if ((maj == 5 && min <= 1) || (maj == 4 && min == 0))
        return {true, {}, "it stands for whichever terminal is current; name the port itself"};
    if (maj == 5 && min == 2)
        return {true, {}, "it makes a new pseudo-terminal at each open; name the port itself"};
    // A device whose class the system names, and that is no tty (/dev/null,
    // a disk): not opened either. Pseudo-terminals have no entry there.
    const std::string sys =
        "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/subsystem";
    char cls[PATH_MAX];
    const ssize_t n = ::readlink(sys.c_str(), cls, sizeof cls);
    if (n > 0 && !std::string_view(cls, static_cast<std::size_t>(n)).ends_with("/tty"))
        return {true, {}, {}};
    return {true, std::to_string(static_cast<unsigned long long>(st.st_rdev)), {}};
}

namespace {

// The settings each open line had before we changed them, to give back when
// we let it go: a port that turned out to be no reader (a modem, a console)
// is left as we found it. With the process that opened it: a child forked
// while the line was open shares the line's open file with its parent, and
// its closing the line must not flush, reset or unlock what the parent still
// uses.
struct Saved {
    termios before;
    pid_t opener;
#ifdef __linux__
    std::optional<serial_struct> serialBefore;  // set only where we changed it
#endif
};
std::mutex gSavedLock;
std::map<int, Saved> gSaved;

// At the process's end (exit(), or the library unloaded), the lines still
// open are let go of without a word to the reader: out of exclusive mode,
// unlocked, their settings as they were found, so that a connection the
// program never closed keeps no other user out of the port afterwards. A
// forked child's copies are its parent's. Where another thread is inside
// the table just then, nothing is waited for.
void letGoAtExit()
{
    const std::unique_lock lock(gSavedLock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    for (const auto &[fd, saved] : gSaved) {
        if (saved.opener != ::getpid())
            continue;
        tcsetattr(fd, TCSANOW, &saved.before);
#ifdef __linux__
        if (saved.serialBefore)
            ioctl(fd, TIOCSSERIAL, &*saved.serialBefore);
#endif
        ioctl(fd, TIOCNXCL);
        flock(fd, LOCK_UN);
    }
}

// 115200 8N1, raw, no flow control; on failure the settings it had before.
bool setUp(int fd, const termios &before)
{
    termios tio = before;
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        tcsetattr(fd, TCSANOW, &before);
        ioctl(fd, TIOCNXCL);
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    return true;
}

// Saves what closeLine gives back, and sets low latency (Linux). A line
// that cannot be saved (out of memory) is given back as it was found, and
// closed.
void keepSaved(int fd, const termios &before)
{
    Saved saved;
    saved.before = before;
    saved.opener = ::getpid();
#ifdef __linux__
    // Low latency while we hold the line: a USB-serial adapter otherwise
    // keeps what the reader sent for up to its latency timer (16 ms on an
    // FTDI chip) before passing it on, ten times a command's own time on the
    // wire. A tty that has no such setting (a pseudo-terminal) refuses the
    // request, and then nothing changes.
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
        serial_struct low = serial;
        low.flags |= ASYNC_LOW_LATENCY;
        if (ioctl(fd, TIOCSSERIAL, &low) == 0)
            saved.serialBefore = serial;
    }
#endif
    try {
        static const bool registered = std::atexit(letGoAtExit) == 0;
        (void)registered;
        const std::lock_guard lock(gSavedLock);
        gSaved[fd] = saved;
    } catch (...) {
#ifdef __linux__
        if (saved.serialBefore)
            ioctl(fd, TIOCSSERIAL, &*saved.serialBefore);
#endif
        tcsetattr(fd, TCSANOW, &before);
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        throw;
    }
}

}  // namespace

Line openLine(const std::string &path, OpenError &error, std::string &why)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        error = e == EACCES || e == EPERM ? OpenError::NoPermission : e == EBUSY ? OpenError::Held : OpenError::Failed;
        // A terminal stays in exclusive mode while anything has it open, so
        // a program that set it and ended leaves it so where the line stays
        // up (a pseudo-terminal's other side); only root can open it then.
        why = e == EBUSY ? "in exclusive mode, which only root can open: another program has it open so, or left it "
                           "so when it ended (unplugging the adapter, or ending the other side, clears it)"
                         : std::strerror(e);
        return kNoLine;
    }
    auto fail = [&](OpenError kind, const char *reason) {
        ::close(fd);
        error = kind;
        why = reason;
        return kNoLine;
    };
    struct stat st {};
    termios before{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd, &before) != 0)
        return fail(OpenError::NotATerminal, "not a terminal");
    // Another user of the port's advisory lock. The lock dies with the
    // process that took it, so a program that crashed holds nothing; exclusive
    // mode does not (it stays on the terminal while anything else has it open),
    // so it is not taken as a sign of a holder. Other holders: see holders.h.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(OpenError::Held, "locked by another open file");
    ioctl(fd, TIOCEXCL);

    if (!setUp(fd, before))
        return fail(OpenError::Failed, "cannot set the line up");
    keepSaved(fd, before);
    return fd;
}

void closeLine(Line line)
{
    if (line == kNoLine)
        return;
    const int fd = static_cast<int>(line);
    // Out of the hang-up watch first: its thread must not be in a poll() on
    // this descriptor once it is closed and its number free again.
    forgetHangUp(line);
    std::optional<Saved> saved;
    {
        const std::lock_guard lock(gSavedLock);
        if (const auto it = gSaved.find(fd); it != gSaved.end()) {
            saved = it->second;
            gSaved.erase(it);
        }
    }
    const bool opener = !saved || saved->opener == ::getpid();
    if (!opener) {
        // A forked child's copy of its parent's line: only the descriptor
        // goes; the line, its lock and its settings stay the parent's.
        ::close(fd);
        return;
    }
    if (saved) {
        // What we sent and nobody read goes too, so that a port that was no
        // reader never gets our frame later.
        tcflush(fd, TCIOFLUSH);
        tcsetattr(fd, TCSANOW, &saved->before);  // fails harmlessly on a line that has gone
#ifdef __linux__
        if (saved->serialBefore)
            ioctl(fd, TIOCSSERIAL, &*saved->serialBefore);  // the adapter's own latency again
#endif
    }
    ioctl(fd, TIOCNXCL);  // else the mode outlives us while others hold the tty
    ::close(fd);
}

void dropInput(Line line) { tcflush(static_cast<int>(line), TCIFLUSH); }

bool openedHere(Line line)
{
    const std::lock_guard lock(gSavedLock);
    const auto it = gSaved.find(static_cast<int>(line));
    return it == gSaved.end() || it->second.opener == ::getpid();
}

void shareLine(Line line) { ioctl(static_cast<int>(line), TIOCNXCL); }

bool hungUp(Line line)
{
    pollfd p{static_cast<int>(line), 0, 0};  // no events asked for: nothing is read
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

namespace {

void sendSome(Exchange &x)
{
    const ssize_t n = ::write(static_cast<int>(x.line), x.request.data() + x.written, x.request.size() - x.written);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            x.fail(RFDLL_E_IO);
        return;
    }
    x.sent(static_cast<std::size_t>(n));
}

// Reads what the line has; returns how many bytes came. A raw line with
// VMIN = 0 reads 0 bytes when it is empty, even after poll() said it was
// readable: that is no data yet, never an end. Only a hang-up (see
// exchangeAll) or EIO/ENXIO means the reader has gone.
std::size_t receiveSome(Exchange &x)
{
    std::uint8_t chunk[256];
    const ssize_t n = ::read(static_cast<int>(x.line), chunk, sizeof chunk);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            x.fail(RFDLL_E_IO);  // EIO, ENXIO: unplugged or hung up
        return 0;
    }
    if (n > 0)
        x.received(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
    return static_cast<std::size_t>(n);
}

}  // namespace

void exchangeAll(std::vector<Exchange> &exchanges, Clock::time_point deadline,
                 const std::function<bool(const std::vector<Exchange> &)> &done)
{
    std::vector<pollfd> fds;
    std::vector<Exchange *> active;
    for (;;) {
        fds.clear();
        active.clear();
        for (Exchange &x : exchanges) {
            if (x.finished())
                continue;
            const short events = x.state == Exchange::State::Sending ? (POLLIN | POLLOUT) : POLLIN;
            fds.push_back({static_cast<int>(x.line), events, 0});
            active.push_back(&x);
        }
        if (active.empty() || (done && done(exchanges)))
            return;

        const int timeout = remainingMs(deadline);
        const int ready = timeout > 0 ? ::poll(fds.data(), fds.size(), timeout) : 0;
        if (ready < 0 && errno != EINTR) {
            for (Exchange *x : active)
                x->fail(RFDLL_E_IO);
            return;
        }
        if (ready == 0 && Clock::now() >= deadline) {
            for (Exchange *x : active)
                x->expire();
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Exchange &x = *active[i];
            const short revents = fds[i].revents;
            if (revents & POLLNVAL) {
                x.fail(RFDLL_E_IO);
                continue;
            }
            const std::size_t got = revents & (POLLIN | POLLHUP | POLLERR) ? receiveSome(x) : 0;
            if (!x.finished() && x.state == Exchange::State::Sending && (revents & POLLOUT))
                sendSome(x);
            // A hang-up or an error, and nothing left to read: the line is gone.
            if (!x.finished() && (revents & (POLLHUP | POLLERR)) && got == 0)
                x.fail(RFDLL_E_IO);
        }
    }
}

}  // namespace rfdll
