// The floor of one request to the NFC bridge: a bare round trip of the same
// message sizes over a socket pair of the same kind, to a child process that
// sleeps in poll() between requests and answers each at once, as the bridge
// does without libnfc's part.
#ifndef BENCH_SOCKETFLOOR_H
#define BENCH_SOCKETFLOOR_H

#include "launch.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

class SocketFloor {
public:
    // out and back: the sizes of the request and of its reply.
    SocketFloor(int out, int back) : m_out(out), m_back(back)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            std::exit(1);
        m_socket = pair[0];
        const pid_t parent = getpid();
        m_child = fork();
        if (m_child < 0)
            std::exit(1);
        if (m_child == 0) {
            ::close(pair[0]);
            answer(pair[1], parent);
        }
        ::close(pair[1]);
    }
    ~SocketFloor()
    {
        ::close(m_socket);
        stop(m_child);
    }
    SocketFloor(const SocketFloor &) = delete;
    SocketFloor &operator=(const SocketFloor &) = delete;

    // One round trip: the request sent, the reply waited for in poll().
    bool exchange()
    {
        char m[256] = {};
        if (::send(m_socket, m, std::size_t(m_out), MSG_NOSIGNAL | MSG_DONTWAIT) != m_out)
            return false;
        for (;;) {
            pollfd p{m_socket, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1)
                return false;
            const ssize_t n = ::recv(m_socket, m, sizeof m, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            return n == m_back;
        }
    }

private:
    [[noreturn]] void answer(int socket, pid_t parent)
    {
        char in[256], out[256] = {};
        for (;;) {
            if (!requestWaiting(socket, parent))
                continue;
            const ssize_t n = ::recv(socket, in, sizeof in, 0);
            if (n <= 0)
                _exit(0);
            if (::send(socket, out, std::size_t(m_back), MSG_NOSIGNAL) != m_back)
                _exit(1);
        }
    }

    const int m_out, m_back;
    int m_socket = -1;
    pid_t m_child = -1;
};

}  // namespace bench

#endif  // BENCH_SOCKETFLOOR_H
