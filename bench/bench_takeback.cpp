// The first command on a handle after its reader has come back: the reader
// ended and started again on the same link, then a power on, which looks
// for it, opens it, identifies it and carries out the command. Timed in
// turns with its floor, the two exchanges it makes (identify, then the
// command) with a reader just come back in the same way, on a line opened
// beforehand; the goal is the floor and 2 ms. The same two exchanges on a
// pseudo-terminal pair whose other side is warm are shown beside it.
#include "rfdll.h"
#include "frame.h"
#include "connect.h"
#include "launch.h"
#include "loadholders.h"
#include "ptyfloor.h"
#include "stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

using namespace bench;

namespace {

constexpr int kRounds = 40;
constexpr double kGoalUs = 2000;  // added to the two exchanges

// The reader on the link: ended (unplugged) and started again (plugged in).
class Replugged {
public:
    Replugged(std::string emu, std::string link) : m_emu(std::move(emu)), m_link(std::move(link)) { start(); }
    void unplug()
    {
        stop(m_pid);
        auto &h = helpers();
        h.erase(std::remove(h.begin(), h.end(), m_pid), h.end());
        m_pid = -1;
    }
    // Started, and waiting for the host: its terminal's path printed and
    // the process asleep (in its poll), as a reader that has come up is.
    bool start()
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        m_pid = helper(spawn(m_emu, {"--link", m_link}, out[1]));
        ::close(out[1]);
        char c = 0;
        pollfd p{out[0], POLLIN, 0};
        while (c != '\n' && ::poll(&p, 1, 5000) == 1 && ::read(out[0], &c, 1) == 1) {
        }
        ::close(out[0]);  // what it logs from now on goes nowhere (it ignores SIGPIPE)
        return m_pid > 0 && c == '\n' && waitForPath(m_link) && asleep();
    }

private:
    bool asleep() const
    {
        const std::string stat = "/proc/" + std::to_string(m_pid) + "/stat";
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(stat);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
                return true;
            ::poll(nullptr, 0, 1);
        }
        return false;
    }

    std::string m_emu, m_link;
    pid_t m_pid = -1;
};

// The floor's own line to a reader just come back, and the two exchanges
// over it.
class BareLine {
public:
    ~BareLine() { close(); }
    bool open(const std::string &path)
    {
        close();
        m_fd = openRawLine(path.c_str());
        return m_fd >= 0;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // A request, and its reply whole and intact.
    bool exchange(std::uint8_t command)
    {
        const std::vector<std::uint8_t> request = rfproto::encode(++m_seq, command);
        if (::write(m_fd, request.data(), request.size()) != ssize_t(request.size()))
            return false;
        rfproto::FrameParser parser;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            std::uint8_t bytes[64];
            const ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::read(m_fd, bytes, sizeof bytes) : -1;
            if (n <= 0)
                return false;
            parser.feed({bytes, std::size_t(n)});
            if (const std::optional<rfproto::Frame> reply = parser.next())
                return reply->seq == m_seq && reply->command == (command | rfproto::kReplyBit);
        }
    }

private:
    int m_fd = -1;
    std::uint16_t m_seq = 0;
};

// The take-back and its floor: the reader unplugged and plugged in again
// before each, untimed; then the first command over the handle, or the same
// exchanges over a bare line of the floor's own.
class Takeback {
public:
    Takeback(Replugged &reader, std::string link, int32_t handle)
        : m_reader(reader), m_link(std::move(link)), m_handle(handle)
    {}
    Timed floor()
    {
        return Timed{[this] {
                         m_bare.close();
                         m_reader.unplug();
                         if (!m_reader.start() || !m_bare.open(m_link))
                             std::exit(1);
                     },
                     [this] { return m_bare.exchange(rfproto::kIdentify) && m_bare.exchange(rfproto::kPowerOn); }};
    }
    // noticed: a command has failed on the handle while the reader was away;
    // otherwise the first command after its return finds the old line hung up.
    Timed side(bool noticed)
    {
        return Timed{[this, noticed] {
                         m_bare.close();
                         m_reader.unplug();
                         if (noticed && turn_off(m_handle) != RFDLL_E_IO) {
                             std::fprintf(stderr, "bench_takeback: the loss was not seen\n");
                             std::exit(1);
                         }
                         if (!m_reader.start())
                             std::exit(1);
                     },
                     [h = m_handle] { return turn_on(h) == RFDLL_OK; }};
    }

private:
    Replugged &m_reader;
    const std::string m_link;
    const int32_t m_handle;
    BareLine m_bare;
};

void comebackRows(Takeback &takeback)
{
    PtyFloor pty;
    const Timed warm{{}, [&pty] { return pty.exchange(7, 13) && pty.exchange(7, 8); }};
    const Timed floor = takeback.floor();
    for (const bool noticed : {true, false}) {
        const Pairs p = interleave(kRounds, takeback.side(noticed), floor);
        const Pairs onPty = interleave(kRounds, warm, warm);
        const double added = p.sideSummary().median - p.floorSummary().median;
        row(std::string("first command after the reader comes back (power on") +
                (noticed ? ", the loss seen by an earlier command" : ", the first command since it went") +
                "; the same exchanges on the warm pseudo-terminal pair: " + number(onPty.sideSummary().median, "%.1f") +
                " µs; " + machineText() + ")",
            figure(p.sideSummary(), "µs"),
            figure(p.floorSummary(), "µs") + " (identify and power on, with a reader come back the same way)",
            number(added, "%.1f") + " µs added (paired " + number(p.medianOfDifferences(), "%.1f") + ")",
            realLine(7 + 13 + 7 + 8), "≤ 2000 µs added", added <= kGoalUs);
    }
}

// At 31k descriptors in 480 processes: the take-back, its floor, and a fresh
// process's first connect to a second reader at the same size, in turns; the
// goal is that the take-back adds no more than that connect takes.
bool loadedRow(Takeback &takeback, const std::string &emu, const std::string &work, const std::string &link)
{
    const Size before = measure();
    const Holders load(std::max(1L, 480 - before.processes), std::max(0L, 31000 - before.descriptors));
    const Size size = measure();
    const std::string otherLink = work + "/takeback-fresh";
    helper(spawn(emu, {"--link", otherLink}));
    if (!waitForPath(otherLink))
        return false;
    const Timed fresh{{}, [&] {
                          setenv("RFDLL_PORTS", otherLink.c_str(), 1);
                          const bool ok = freshConnect() >= 0;
                          setenv("RFDLL_PORTS", link.c_str(), 1);
                          return ok;
                      }};
    const auto samples = rotate(kRounds / 2, {takeback.side(false), takeback.floor(), fresh});
    const Pairs p{samples[0], samples[1]};
    const Summary connect = summarise(samples[2]);
    const double added = p.sideSummary().median - p.floorSummary().median;
    row("first command after the reader comes back (power on, the first command since it went), " + sizeText(size) +
            ", " + machineText(),
        figure(p.sideSummary(), "µs"),
        figure(p.floorSummary(), "µs") +
            " (identify and power on); a fresh process's first connect: " + figure(connect, "µs"),
        number(added, "%.1f") + " µs added (paired " + number(p.medianOfDifferences(), "%.1f") + ")",
        realLine(7 + 13 + 7 + 8), "added ≤ the fresh connect", added <= connect.median);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const auto [emu, work] = benchArgs(argc, argv, "bench_takeback RFEMU WORKDIR");
    const std::string link = work + "/takeback";
    Replugged reader(emu, link);
    setenv("RFDLL_PORTS", link.c_str(), 1);
    int32_t port = 0;
    const int32_t h = auto_open(&port);
    if (h <= 0)
        return 1;
    Takeback takeback(reader, link, h);
    comebackRows(takeback);
    if (!loadedRow(takeback, emu, work, link))
        return 1;
    closecomm(h);
    return 0;
}
