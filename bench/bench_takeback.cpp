// The first command on a handle after its reader has come back: the reader
// ended and started again on the same link, then a power on, which looks
// for it, opens it, identifies it and carries out the command. Timed in
// turns with its floor, the two exchanges it makes (identify, then the
// command) on a pseudo-terminal pair; the goal is the floor and 2 ms.
#include "rfdll.h"
#include "launch.h"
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

public:

private:
    std::string m_emu, m_link;
    pid_t m_pid = -1;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_takeback RFEMU WORKDIR\n");
        return 2;
    }
    const std::string emu = argv[1], work = argv[2];
    unsetenv("RFDLL_TRACE");
    unsetenv("RFDLL_TIMEOUT_MS");
    const std::string link = work + "/takeback";
    Replugged reader(emu, link);
    setenv("RFDLL_PORTS", link.c_str(), 1);
    int32_t port = 0;
    const int32_t h = auto_open(&port);
    if (h <= 0)
        return 1;

    PtyFloor pty;
    const Timed floor{{}, [&pty] { return pty.exchange(7, 13) && pty.exchange(7, 8); }};
    // noticed: a command has failed on the handle while the reader was away;
    // otherwise the first command after its return finds the old line hung up.
    for (const bool noticed : {true, false}) {
        const Timed side{[&] {
                             reader.unplug();
                             if (noticed && turn_off(h) != RFDLL_E_IO) {
                                 std::fprintf(stderr, "bench_takeback: the loss was not seen\n");
                                 std::exit(1);
                             }
                             if (!reader.start())
                                 std::exit(1);
                         },
                         [h] { return turn_on(h) == RFDLL_OK; }};
        const Pairs p = interleave(kRounds, side, floor);
        const double added = p.sideSummary().median - p.floorSummary().median;
        row(std::string("first command after the reader comes back (power on") +
                (noticed ? ", the loss seen by an earlier command)" : ", the first command since it went)"),
            figure(p.sideSummary(), "µs"), figure(p.floorSummary(), "µs") + " (identify and power on)",
            number(added, "%.1f") + " µs added (paired " + number(p.medianOfDifferences(), "%.1f") + ")",
            realLine(7 + 13 + 7 + 8), "≤ 2000 µs added", added <= kGoalUs);
    }
    closecomm(h);
    return 0;
}
