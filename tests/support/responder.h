// A pseudo-terminal whose far end the test plays itself, for replies that
// no virtual reader sends.
#ifndef RESPONDER_H
#define RESPONDER_H

#include "frame.h"

#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <poll.h>
#include <span>
#include <thread>
#include <unistd.h>
#include <vector>

// A pseudo-terminal whose far end is played by a function of the request;
// an empty piece of the answer is a pause of 30 ms between the others.
class Responder {
public:
    using Script = std::function<std::vector<std::vector<uint8_t>>(const rfproto::Frame &request, int index)>;

    explicit Responder(Script script) : m_script(std::move(script))
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(m_master);
        unlockpt(m_master);
        m_path = QString::fromLocal8Bit(ptsname(m_master));
        m_keep = ::open(ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pipe2(m_stop, O_CLOEXEC) != 0)
            qFatal("no pipe");
        m_thread = std::thread([this] { run(); });
    }
    ~Responder()
    {
        while (::write(m_stop[1], "x", 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
        for (int fd : {m_master, m_keep, m_stop[0], m_stop[1]})
            ::close(fd);
    }
    QString path() const { return m_path; }

private:
    void run()
    {
        rfproto::FrameParser parser;
        int index = 0;
        for (;;) {
            pollfd fds[2] = {{m_master, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || fds[1].revents)
                return;
            uint8_t chunk[256];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n <= 0)
                return;
            parser.feed(std::span(chunk, size_t(n)));
            while (auto frame = parser.next()) {
                for (const auto &piece : m_script(*frame, index++)) {
                    if (piece.empty()) {  // an empty piece: a pause between the others
                        ::poll(nullptr, 0, 30);
                        continue;
                    }
                    if (::write(m_master, piece.data(), piece.size()) != ssize_t(piece.size()))
                        return;
                }
            }
        }
    }

    Script m_script;
    int m_master = -1, m_keep = -1, m_stop[2] = {-1, -1};
    QString m_path;
    std::thread m_thread;
};

inline std::vector<uint8_t> reply(const rfproto::Frame &request, uint8_t status, std::vector<uint8_t> data = {})
{
    data.insert(data.begin(), status);
    return rfproto::encode(request.seq, request.command | rfproto::kReplyBit, data);
}

// The reader's proper answer to any request.
inline std::vector<uint8_t> properReply(const rfproto::Frame &request)
{
    if (request.command == rfproto::kIdentify)
        return reply(request, rfproto::kOk, {std::begin(rfproto::kIdentity), std::end(rfproto::kIdentity)});
    return reply(request, rfproto::kOk);
}

#endif  // RESPONDER_H
