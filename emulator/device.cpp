/*
 * Log::say keeps a line in the record or writes it to standard output, waiting with poll() until
 * the output takes it but giving up once the stop descriptor is readable or the output is gone.
 * Faults::next counts each request and picks its fault: a hang-up past the limit, none before the
 * faults start, a random one when a percentage is set, else the first fixed fault the options set.
 * Faults::garbage draws from the same generator, so the same seed and the same calls give the same
 * faults and bytes.
 */
#include "device.h"

#include <cerrno>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace rfemu {

void Log::say(const std::string &text) const
{
    if (m_record) {
        m_record->push_back(text);
        return;
    }
    const std::string line = text + '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {m_stop, POLLIN, 0}};
        // No timeout: EINTR retries, any other error drops the rest of the line.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A waiting stop signal, or a standard output that is closed (POLLNVAL), ends the line
        // unwritten.
        if ((fds[1].revents & POLLIN) || (fds[0].revents & POLLNVAL))
            return;
        // Standard output is ready for a line this short (at least a pipe
        // buffer's worth is free), so this write does not block.
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;  // nobody reads the log any more; the reader goes on
        done += static_cast<std::size_t>(n);
    }
}

Fault Faults::next(bool power)
{
    ++m_received;
    // The hang-up comes before faultsAfter: with hangupAfter 2, the third request hangs up even
    // when faultsAfter is 5.
    if (m_options.hangupAfter >= 0 && m_received > m_options.hangupAfter)
        return Fault::HangUp;
    if (m_received <= m_options.faultsAfter)
        return Fault::None;
    if (m_options.randomPercent > 0) {
        // A draw from 0 to 99, so randomPercent 30 faults the draws 0 to 29 and 100 faults each
        // request.
        if (std::uniform_int_distribution<int>(0, 99)(m_random) >= m_options.randomPercent)
            return Fault::None;
        // Hang-ups are rare: one in eleven faults (one in thirteen for a PN532).
        static constexpr Fault reader[] = {Fault::Silent, Fault::Silent, Fault::Garbage, Fault::Garbage,
                                           Fault::BadCrc, Fault::BadCrc, Fault::Late,    Fault::Late,
                                           Fault::Refuse, Fault::Refuse, Fault::HangUp};
        static constexpr Fault chip[] = {Fault::Silent, Fault::Silent, Fault::Garbage, Fault::Garbage, Fault::BadCrc,
                                         Fault::BadCrc, Fault::NoAck,  Fault::NoAck,   Fault::Late,    Fault::Late,
                                         Fault::Refuse, Fault::Refuse, Fault::HangUp};
        // Each entry is equally likely, so a kind listed twice has 2 chances in 11 for the reader
        // and 2 in 13 for a PN532.
        const std::span<const Fault> kinds = m_options.pn532 ? std::span<const Fault>(chip) : reader;
        return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(m_random)];
    }
    if (m_options.silent)
        return Fault::Silent;
    // Outside the power requests, --refuse is passed over and the faults after it still apply.
    if (m_options.refuse && power)
        return Fault::Refuse;
    if (m_options.errorFrame)
        return Fault::ErrorFrame;
    if (m_options.garbage)
        return Fault::Garbage;
    if (m_options.badCrc)
        return Fault::BadCrc;
    if (m_options.noAck)
        return Fault::NoAck;
    if (m_options.delayMs > 0)
        return Fault::Late;
    if (m_options.trickleMs > 0)
        return Fault::Trickle;
    return Fault::None;
}

std::vector<std::uint8_t> Faults::garbage(int min, int max)
{
    std::uniform_int_distribution<int> length(min, max), byte(0, 255);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length(m_random)));
    for (auto &b : bytes)
        b = static_cast<std::uint8_t>(byte(m_random));
    return bytes;
}

}  // namespace rfemu
