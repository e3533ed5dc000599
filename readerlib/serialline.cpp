/*
 * Opens a POSIX serial port as the reader's raw 115200 8N1 line under an advisory lock and
 * exclusive mode, gives it back, and runs request/reply exchanges over poll(). exchangeAll gathers
 * the unfinished exchanges each round, waits on their descriptors until the deadline, then lets
 * sendSome write the encoded request in as many pieces as the line takes and receiveSome feed
 * arriving bytes to the exchange's parser. A reply must carry the request's command with kReplyBit
 * set and its sequence number; late replies to recent earlier requests are skipped.
 */
#include "serialline.h"

#include "rfdll.h"
#include "trace.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace rfdll {

int openLine(const std::string &path)
{
    // O_NONBLOCK makes reads and writes return EAGAIN instead of waiting; O_NOCTTY keeps the port
    // from becoming the process's controlling terminal. Failures come back as a negative errno.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -errno;

    // Every failure after the open goes through here, so the descriptor is closed on each of those
    // paths.
    auto fail = [fd](int error) {
        ::close(fd);
        return -error;
    };
    struct stat st {};
    termios tio{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd, &tio) != 0)
        return fail(ENOTTY);
    // Held by someone else: an advisory lock, or exclusive mode (which does
    // not keep root out, so ask the terminal).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(EBUSY);
#ifdef TIOCGEXCL
    int exclusive = 0;
    // Another open already holding exclusive mode counts as busy, even when this process could
    // open it past that mode.
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        return fail(EBUSY);
#endif
    ioctl(fd, TIOCEXCL);

    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN and VTIME of 0 make read() return at once with whatever is waiting, possibly nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        // errno is saved before the ioctl, which may overwrite it.
        const int error = errno;
        ioctl(fd, TIOCNXCL);
        return fail(error);
    }
    // Discards anything already queued either way, so old bytes are not taken for a reply.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void closeLine(int fd)
{
    if (fd < 0)
        return;
    ioctl(fd, TIOCNXCL);  // else the mode outlives us while others hold the tty
    ::close(fd);
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up so poll() never wakes before the deadline: 0.3 ms left gives 1.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

Exchange::Exchange(int fd_, std::string port_, std::uint16_t seq_, std::uint8_t command_,
                   std::span<const std::uint8_t> payload)
    : fd(fd_), port(std::move(port_)), seq(seq_), command(command_),
      request(rfproto::encode(seq_, command_, payload))
{
}

namespace {

void fail(Exchange &x, std::int32_t error)
{
    x.state = Exchange::State::Failed;
    x.error = error;
}

void sendSome(Exchange &x)
{
    const ssize_t n = ::write(x.fd, x.request.data() + x.written, x.request.size() - x.written);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            fail(x, RFDLL_E_IO);
        return;
    }
    // The whole request is traced once, on the first write that succeeds.
    if (x.written == 0)
        traceBytes(x.port, "->", x.request);
    x.written += static_cast<std::size_t>(n);
    if (x.written == x.request.size())
        x.state = Exchange::State::Waiting;
}

// A reply whose sequence number is one of those before this request's:
// what a reader that answered too late leaves on the line.
bool isStaleReply(const rfproto::Frame &frame, std::uint16_t seq)
{
    constexpr std::uint16_t kStaleWindow = 1024;
    // The subtraction wraps: with seq 2 and a frame's seq 65535, behind is 3, so it is stale.
    // Behind 0 is this request's own number and is never stale.
    const auto behind = static_cast<std::uint16_t>(seq - frame.seq);
    return (frame.command & rfproto::kReplyBit) && behind >= 1 && behind <= kStaleWindow;
}

void receiveSome(Exchange &x)
{
    std::uint8_t chunk[256];
    const ssize_t n = ::read(x.fd, chunk, sizeof chunk);
    if (n == 0) {  // end of file: the other side has gone
        fail(x, RFDLL_E_IO);
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            fail(x, RFDLL_E_IO);  // EIO, ENXIO: unplugged or hung up
        return;
    }
    const std::span<const std::uint8_t> bytes(chunk, static_cast<std::size_t>(n));
    traceBytes(x.port, "<-", bytes);
    x.parser.feed(bytes);
    // Stale frames are skipped; the first other frame decides the exchange, and any frames after
    // it stay in the parser.
    while (auto frame = x.parser.next()) {
        if (isStaleReply(*frame, x.seq))
            continue;  // the late answer to an earlier request
        if (frame->command != (x.command | rfproto::kReplyBit) || frame->seq != x.seq) {
            fail(x, RFDLL_E_BAD_REPLY);  // an intact frame, but not the answer to this request
            return;
        }
        x.reply = std::move(*frame);
        x.state = Exchange::State::Replied;
        return;
    }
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
            // POLLOUT is asked for only while bytes remain to write, so a writable line does not
            // wake the loop once it is waiting.
            const short events = x.state == Exchange::State::Sending ? (POLLIN | POLLOUT) : POLLIN;
            fds.push_back({x.fd, events, 0});
            active.push_back(&x);
        }
        if (active.empty() || (done && done(exchanges)))
            return;

        const int timeout = remainingMs(deadline);
        // With no time left poll() is skipped; ready is 0 and the deadline check below ends the
        // round.
        const int ready = timeout > 0 ? ::poll(fds.data(), fds.size(), timeout) : 0;
        // EINTR starts another round with the time recomputed.
        if (ready < 0 && errno != EINTR) {
            for (Exchange *x : active)
                fail(*x, RFDLL_E_IO);
            return;
        }
        if (ready == 0 && Clock::now() >= deadline) {
            for (Exchange *x : active) {
                // Any byte seen at all, even garbage or a bad frame, makes the failure a bad reply
                // rather than silence.
                const bool gotSomething = x->parser.skippedBytes() || x->parser.rejectedFrames() ||
                                          x->parser.buffered();
                fail(*x, gotSomething ? RFDLL_E_BAD_REPLY : RFDLL_E_TIMEOUT);
            }
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // fds and active were filled together, so index i names the same exchange in both.
            Exchange &x = *active[i];
            const short revents = fds[i].revents;
            if (revents & POLLNVAL) {
                fail(x, RFDLL_E_IO);
                continue;
            }
            if (revents & POLLIN)
                receiveSome(x);
            if (!x.finished() && x.state == Exchange::State::Sending && (revents & POLLOUT))
                sendSome(x);
            // Hang-up or error with nothing left to read: the line is gone.
            if (!x.finished() && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN))
                fail(x, RFDLL_E_IO);
        }
    }
}

}  // namespace rfdll
