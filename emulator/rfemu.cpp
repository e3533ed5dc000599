// The virtual reader: plays a reader (our own, or a PN532) on a
// pseudo-terminal.
//
// Prints the terminal's path on the first line of standard output, then one
// line for each thing it does, so that a person (or a test) sees "power on"
// and "beep" happen. Ends cleanly on SIGINT, SIGTERM and SIGHUP.
//
// Like a real reader, it never holds its own port: the line is there whether
// or not a host has it open, and what the host does not read is lost.
#include "device.h"
#include "options.h"
#include "pn532.h"
#include "reader.h"
#include "usbredir.h"
#include "virtualport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace rfemu;

// What the reader keeps for a host that does not read: replies waiting to be
// sent, and sent ones the terminal has not taken yet. A reply that does not
// fit is dropped, as a real line drops what nobody reads.
constexpr std::size_t kOutputLimit = 4096;

[[noreturn]] void cannotStart(const std::string &what)
{
    std::fprintf(stderr, "rfemu: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// The device on its port: the host's bytes to it, its replies back as they
// fall due.
class Line {
public:
    Line(const VirtualPort &port, const Log &log, Device &device)
        : m_master(port.master), m_watch(port.watch), m_log(log), m_device(device)
    {}
    // Until a stop signal, or the device hangs up (true).
    bool run(int signals);

private:
    int timeout() const;
    // A client opening the port means that the master is worth looking at again.
    void readPortEvents()
    {
        if (::readPortEvents(m_watch, [this](const std::string &event) { m_log.say(event); }))
            m_client = true;
    }
    void clientGone();
    // false: the device hangs up.
    bool readHost();
    void queue(Answer &answer);
    void sendDue();

    const int m_master, m_watch;
    const Log &m_log;
    Device &m_device;
    std::deque<Reply> m_replies;       // not due yet, in order of due time
    std::vector<std::uint8_t> m_line;  // due, waiting for the terminal to take them
    std::size_t m_queued = 0;          // bytes in replies and line
    // Whether a client may have the port open. With nobody on the terminal
    // side (after a first client has come and gone) the master reports a
    // hang-up for as long as that lasts, so it is left out of poll() until
    // inotify tells of the next open. Without inotify, it is looked at again
    // now and then.
    bool m_client = true;
    Clock::time_point m_lookAgain;
};

int Line::timeout() const
{
    int timeout = m_replies.empty() ? -1 : msUntil(m_replies.front().due);
    if (!m_client && m_watch < 0) {
        const int again = msUntil(m_lookAgain);
        timeout = timeout < 0 ? again : std::min(timeout, again);
    }
    return timeout;
}

void Line::clientGone()
{
    m_client = false;
    m_queued -= m_line.size();
    m_line.clear();  // what the host has not taken is lost with it
    m_lookAgain = Clock::now() + std::chrono::milliseconds(100);
}

bool Line::readHost()
{
    std::uint8_t chunk[256];
    const ssize_t n = ::read(m_master, chunk, sizeof chunk);
    if (n > 0) {
        // The client that sent this may have opened the port after the
        // events were read (after poll() found the port closed); its open
        // comes first in the log all the same.
        readPortEvents();
        termios settings{};
        tcgetattr(m_master, &settings);  // the client's, as it has set them
        Answer answer = m_device.take(std::span(chunk, static_cast<std::size_t>(n)), settings);
        if (answer.hangUp)
            return false;
        queue(answer);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        clientGone();  // EIO: the last client has closed the port
    }
    return true;
}

void Line::queue(Answer &answer)
{
    if (answer.cancel) {
        const auto now = Clock::now();
        const auto first =
            std::find_if(m_replies.begin(), m_replies.end(), [now](const Reply &r) { return r.due > now; });
        for (auto r = first; r != m_replies.end(); ++r)
            m_queued -= r->bytes.size();
        m_replies.erase(first, m_replies.end());
    }
    for (Reply &reply : answer.replies) {
        if (m_queued + reply.bytes.size() > kOutputLimit) {
            m_log.say("reply dropped: line full");
            continue;
        }
        m_queued += reply.bytes.size();
        // Kept in order of due time, so that a late reply holds up no other.
        const auto at = std::upper_bound(m_replies.begin(), m_replies.end(), reply.due,
                                         [](Clock::time_point due, const Reply &r) { return due < r.due; });
        m_replies.insert(at, std::move(reply));
    }
}

void Line::sendDue()
{
    // Replies that are due go to the line; with no client there, they are
    // lost, as on a real line.
    const auto now = Clock::now();
    while (!m_replies.empty() && m_replies.front().due <= now) {
        const auto &bytes = m_replies.front().bytes;
        if (m_client)
            m_line.insert(m_line.end(), bytes.begin(), bytes.end());
        else
            m_queued -= bytes.size();
        m_replies.pop_front();
    }
    // As much as the terminal takes now; the rest waits for POLLOUT.
    if (m_client && !m_line.empty()) {
        const ssize_t n = ::write(m_master, m_line.data(), m_line.size());
        if (n > 0) {
            m_line.erase(m_line.begin(), m_line.begin() + n);
            m_queued -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            clientGone();
        }
    }
}

bool Line::run(int signals)
{
    for (;;) {
        const short lineEvents = static_cast<short>(POLLIN | (m_line.empty() ? 0 : POLLOUT));
        pollfd fds[3] = {{signals, POLLIN, 0}, {m_watch, POLLIN, 0}, {m_client ? m_master : -1, lineEvents, 0}};
        if (::poll(fds, 3, timeout()) < 0 && errno != EINTR)
            return false;
        if (fds[0].revents & POLLIN)
            return false;
        if (fds[1].revents & POLLIN)
            readPortEvents();
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !readHost())
            return true;
        if (!m_client && m_watch < 0 && Clock::now() >= m_lookAgain)
            m_client = true;
        sendDue();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0)
        cannotStart("cannot watch for signals");
    if (!options.usb.empty())
        return usb::serve(options, signals);

    std::string failed;
    const std::optional<VirtualPort> port = makeVirtualPort(options.link, 0, failed);
    if (!port)
        cannotStart(failed);

    const Log log(signals);
    log.say(port->path);

    std::unique_ptr<Device> device;
    if (options.pn532)
        device = std::make_unique<pn532::Chip>(options, log);
    else
        device = std::make_unique<Reader>(options, log);
    if (Line(*port, log, *device).run(signals))
        log.say("hang up");
    // The link goes first: once the terminal is closed, its number is free
    // for the next pseudo-terminal on the system, which a client that goes
    // by a link left behind would open instead.
    if (!options.link.empty())
        removeLinkIfOurs(options.link, port->path);
    ::close(port->master);
    return 0;
}
