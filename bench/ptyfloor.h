// The floor of a serial exchange, for the benchmarks that measure one.
#ifndef BENCH_PTYFLOOR_H
#define BENCH_PTYFLOOR_H

#include "launch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

// A line opened as the library opens one, raw at 115200 as the library sets
// it; -1 where it cannot be.
inline int openRawLine(const char *path)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B115200);
        tio.c_cflag |= CLOCAL | CREAD;
        if (tcsetattr(fd, TCSANOW, &tio) == 0)
            return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The floor of an exchange: a child on the master side of a pseudo-terminal
// pair answers each request at once, and this process times the write of
// the request and the read of the whole answer on the slave side, in raw
// mode as the library has it. The request says how long the answer is (its
// fifth byte), so one child serves every size.
class PtyFloor {
public:
    PtyFloor()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            std::exit(1);
        m_slave = openRawLine(ptsname(m_master));
        if (m_slave < 0)
            std::exit(1);

        const pid_t parent = getpid();
        m_child = fork();
        if (m_child == 0)
            answer(parent);
    }
    ~PtyFloor()
    {
        stop(m_child);
        ::close(m_slave);
        ::close(m_master);
    }

    // One exchange: out bytes sent, back bytes awaited.
    bool exchange(int out, int back)
    {
        unsigned char request[64] = {0xA5, static_cast<unsigned char>(out - 7), 0, 0, static_cast<unsigned char>(back)};
        if (::write(m_slave, request, std::size_t(out)) != out)
            return false;
        unsigned char reply[64];
        int got = 0;
        while (got < back) {
            pollfd p{m_slave, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1)
                return false;
            const ssize_t n = ::read(m_slave, reply + got, sizeof reply - std::size_t(got));
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            got += n > 0 ? int(n) : 0;
        }
        return true;
    }

private:
    // The child: answers until the other side is closed, or until this
    // benchmark has gone without closing it.
    [[noreturn]] void answer(pid_t parent)
    {
        ::close(m_slave);
        unsigned char in[256], out[64] = {0xA5};
        std::size_t have = 0;
        for (;;) {
            if (!requestWaiting(m_master, parent))
                continue;
            const ssize_t n = ::read(m_master, in + have, sizeof in - have);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                _exit(0);
            have += std::size_t(n);
            while (have >= 5 && have >= std::size_t(in[1]) + 7) {
                const std::size_t length = std::size_t(in[1]) + 7;
                if (::write(m_master, out, in[4]) != in[4])
                    _exit(1);
                std::memmove(in, in + length, have - length);
                have -= length;
            }
        }
    }

    int m_master = -1, m_slave = -1;
    pid_t m_child = -1;
};

}  // namespace bench

#endif  // BENCH_PTYFLOOR_H
