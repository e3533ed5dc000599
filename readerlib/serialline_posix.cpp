// Serial lines on POSIX systems: termios and poll().
#include "rfdll.h"
#include "serialline.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace rfdll {

std::string deviceId(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return {};  // absent, or not a device: never opened
    return std::to_string(static_cast<unsigned long long>(st.st_rdev));
}

Line openLine(const std::string &path, std::string &why)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return kNoLine;
    }
    auto fail = [&](const char *reason) {
        why = reason;
        ::close(fd);
        return kNoLine;
    };
    struct stat st {};
    termios tio{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd, &tio) != 0)
        return fail("not a terminal");
    // Held by someone else: an advisory lock, or exclusive mode (which does
    // not keep root out, so ask the terminal).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail("held by another program");
#ifdef TIOCGEXCL
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        return fail("held by another program");
#endif
    ioctl(fd, TIOCEXCL);

    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        ioctl(fd, TIOCNXCL);
        return fail("cannot set the line up");
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void closeLine(Line line)
{
    if (line == kNoLine)
        return;
    const int fd = static_cast<int>(line);
    ioctl(fd, TIOCNXCL);  // else the mode outlives us while others hold the tty
    ::close(fd);
}

void dropInput(Line line) { tcflush(static_cast<int>(line), TCIFLUSH); }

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

void receiveSome(Exchange &x)
{
    std::uint8_t chunk[256];
    const ssize_t n = ::read(static_cast<int>(x.line), chunk, sizeof chunk);
    if (n == 0) {  // end of file: the other side has gone
        x.fail(RFDLL_E_IO);
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            x.fail(RFDLL_E_IO);  // EIO, ENXIO: unplugged or hung up
        return;
    }
    x.received(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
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
            if (revents & POLLIN)
                receiveSome(x);
            if (!x.finished() && x.state == Exchange::State::Sending && (revents & POLLOUT))
                sendSome(x);
            // Hang-up or error with nothing left to read: the line is gone.
            if (!x.finished() && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN))
                x.fail(RFDLL_E_IO);
        }
    }
}

}  // namespace rfdll
