// Reader commands and connects through the real librfdll.so to the virtual
// reader. Each is timed in turns with its floor, call by call: a bare
// write/read exchange of the same sizes on a pseudo-terminal pair, or the
// same connect with less to try. The cost as the work grows: ports before
// and after the reader, absent paths, a command after idle.
#include "rfdll.h"
#include "connect.h"
#include "launch.h"
#include "ptyfloor.h"
#include "stats.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <thread>

using namespace bench;

namespace {

constexpr int kCommands = 2000;
constexpr int kDeadlineMs = 200;  // the library's default

// Threads that each wait on a reader that never answers a command: every
// turn_on takes the whole deadline.
class Waiters {
public:
    explicit Waiters(const std::vector<int32_t> &handles)
    {
        for (int32_t h : handles)
            m_threads.emplace_back([this, h] {
                ++m_started;
                while (!m_stop)
                    turn_on(h);
            });
        while (m_started < int(handles.size()))
            std::this_thread::yield();
        // Each is inside its first call within a few microseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Waiters()
    {
        m_stop = true;
        for (auto &t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_started = 0;
    std::vector<std::thread> m_threads;
};

// The connection the last timed connect made; the next connect's
// preparation closes it, untimed.
int32_t gConnected = 0;

void closeConnected()
{
    if (gConnected > 0)
        closecomm(gConnected);
    gConnected = 0;
}

Timed connectTo(const std::vector<std::string> &candidates, int expectPort)
{
    return bench::connectTo(candidates, expectPort, gConnected, closeConnected, "bench");
}

std::vector<std::string> links(const std::string &work, const char *name, int count)
{
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.push_back(work + "/" + name + std::to_string(i));
    return list;
}

template <typename... Lists>
std::vector<std::string> concat(const Lists &...lists)
{
    std::vector<std::string> all;
    (all.insert(all.end(), lists.begin(), lists.end()), ...);
    return all;
}

std::vector<std::string> first(const std::vector<std::string> &list, int count)
{
    return {list.begin(), list.begin() + count};
}

Timed floorOf(PtyFloor &pty, int out, int back)
{
    return Timed{{}, [&pty, out, back] { return pty.exchange(out, back); }};
}

constexpr int kSilent = 32, kWaiters = 7;
// The identify exchange: 7 bytes out, 13 back.
constexpr int kIdentifyBytes = 7 + 13;

// The reader; readers that never answer; readers that identify themselves
// and then never answer again.
struct Readers {
    std::string reader;
    std::vector<std::string> silent, mute;
};

bool startReaders(const std::string &emu, const std::string &work, Readers &r)
{
    r.reader = work + "/reader";
    helper(spawn(emu, {"--link", r.reader}));
    r.silent = links(work, "silent", kSilent);
    r.mute = links(work, "mute", kWaiters);
    for (const auto &l : r.silent)
        helper(spawn(emu, {"--silent", "--link", l}));
    for (const auto &l : r.mute)
        helper(spawn(emu, {"--silent", "--faults-after", "1", "--link", l}));
    for (const auto &l : concat(std::vector{r.reader}, r.silent, r.mute))
        if (!waitForPath(l))
            return false;
    return true;
}

// Each command, call by call with its floor; then after idle, where both
// sides wake from the same sleep.
void commandRows(int32_t h, PtyFloor &pty)
{
    for (const ReaderCommand &c : kReaderCommands) {
        const Pairs p = interleave(kCommands, {{}, [&] { return c.call(h) == 0; }}, floorOf(pty, c.out, c.back));
        row(std::string("command: ") + c.name + " round trip", figure(p.sideSummary(), "µs"),
            figure(p.floorSummary(), "µs"), ratios(p), realLine(c.out + c.back), "≤ 2.00", p.ratioOfMedians() <= 2);
    }
    const Timed idle{[] { ::poll(nullptr, 0, 15); }, {}};
    const Pairs p =
        interleave(200, {idle.prepare, [&] { return turn_on(h) == 0; }}, {idle.prepare, floorOf(pty, 7, 8).call});
    row("command: power on after 15 ms idle (the floor after the same idle)", figure(p.sideSummary(), "µs"),
        figure(p.floorSummary(), "µs"), ratios(p), realLine(15), "≤ 2.00", p.ratioOfMedians() <= 2);
}

// A good reader's command while other threads wait on readers that never
// answer, in blocks that alternate with the same command alone; in both,
// call by call with its floor.
bool busyRow(int32_t h, const Readers &r, PtyFloor &pty)
{
    std::vector<int32_t> muteHandles;
    for (const auto &l : r.mute) {
        setenv("RFDLL_PORTS", l.c_str(), 1);
        int32_t p = 0;
        muteHandles.push_back(auto_open(&p));
        if (muteHandles.back() <= 0)
            return false;
    }
    Pairs busy, calm;
    const Timed command{{}, [&] { return turn_on(h) == 0; }};
    for (int block = 0; block < 10; ++block) {
        {
            const Waiters waiters(muteHandles);
            const Pairs b = interleave(kCommands / 10, command, floorOf(pty, 7, 8));
            for (std::size_t i = 0; i < b.side.size(); ++i)
                busy.add(b.side[i], b.floor[i]);
        }
        const Pairs q = interleave(kCommands / 10, command, floorOf(pty, 7, 8));
        for (std::size_t i = 0; i < q.side.size(); ++i)
            calm.add(q.side[i], q.floor[i]);
    }
    for (int32_t m : muteHandles)
        closecomm(m);
    row("command: power on while " + std::to_string(kWaiters) + " threads wait on silent readers (max " +
            number(busy.sideSummary().max / 1000) + " ms; in the blocks between, alone: " +
            number(calm.sideSummary().median, "%.1f") + " µs, " + ratios(calm) + " its floor)",
        figure(busy.sideSummary(), "µs"), figure(busy.floorSummary(), "µs"), ratios(busy), realLine(15), "≤ 2.00",
        busy.ratioOfMedians() <= 2);
    return true;
}

// Silent ports after the reader: each is probed all the same, though the
// reader on port 0 wins at once. Against the reader alone.
void silentAfterRows(const Readers &r, const Timed &alone)
{
    const std::vector<int> counts{8, kSilent};
    std::vector<Timed> cases{alone};
    for (int n : counts)
        cases.push_back(connectTo(concat(std::vector{r.reader}, first(r.silent, n)), 0));
    const auto samples = rotate(50, cases);
    closeConnected();
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const Pairs p{samples[k + 1], samples[0]};
        const double perPort = p.medianOfDifferences() / counts[k];
        // 32 of them within one identify on a real line.
        const double goal = realLineMs(kIdentifyBytes) * 1000 / kSilent;
        row("connect: reader, then " + std::to_string(counts[k]) + " silent ports after it",
            figure(p.sideSummary(), "µs"), "reader alone " + number(p.floorSummary().median, "%.1f") + " µs",
            number(perPort, "%.1f") + " µs per port", realLine(kIdentifyBytes),
            "≤ " + number(goal, "%.0f") + " µs per port", perPort <= goal);
    }
}

// Absent paths before the reader. Against the reader alone.
void absentBeforeRows(const Readers &r, const std::string &work, const Timed &alone)
{
    const std::vector<int> counts{1, 64, 1024};
    std::vector<Timed> cases{alone};
    for (int n : counts) {
        std::vector<std::string> absent;
        for (int i = 0; i < n; ++i)
            absent.push_back(work + "/absent/ttyUSB" + std::to_string(i));
        cases.push_back(connectTo(concat(absent, std::vector{r.reader}), n));
    }
    const auto samples = rotate(50, cases);
    closeConnected();
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const Pairs p{samples[k + 1], samples[0]};
        const double perPath = p.medianOfDifferences() / counts[k];
        row("connect: reader behind " + std::to_string(counts[k]) + " absent path" + (counts[k] > 1 ? "s" : ""),
            figure(p.sideSummary(), "µs"), "reader alone " + number(p.floorSummary().median, "%.1f") + " µs",
            number(perPath, "%.2f") + " µs per path", realLine(kIdentifyBytes), "≤ 10 µs per path", perPath <= 10);
    }
}

// Silent ports before the reader: the whole deadline, however many.
void silentBeforeRows(const Readers &r)
{
    const std::vector<int> counts{1, 8, kSilent};
    std::vector<Timed> cases;
    for (int n : counts)
        cases.push_back(connectTo(concat(first(r.silent, n), std::vector{r.reader}), n));
    auto samples = rotate(10, cases);
    closeConnected();
    for (std::size_t k = 0; k < counts.size(); ++k) {
        for (double &us : samples[k])
            us /= 1000;
        const Summary s = summarise(samples[k]);
        const std::string deadline = number(kDeadlineMs, "%.0f") + " ms (the deadline)";
        row("connect: reader behind " + std::to_string(counts[k]) + " silent port" + (counts[k] > 1 ? "s" : ""),
            figure(s, "ms", "%.2f"), deadline, number(s.median / kDeadlineMs), deadline, "≤ 1.10",
            s.median <= 1.1 * kDeadlineMs);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const auto [emu, work] = benchArgs(argc, argv, "bench_commands RFEMU WORKDIR");
    Readers readers;
    if (!startReaders(emu, work, readers))
        return 1;
    PtyFloor pty;

    setenv("RFDLL_PORTS", readers.reader.c_str(), 1);
    int32_t port = 0;
    const int32_t h = auto_open(&port);
    if (h <= 0)
        return 1;
    commandRows(h, pty);
    if (!busyRow(h, readers, pty))
        return 1;
    closecomm(h);

    // Connects. The reader alone (no port after it), against its identify
    // exchange.
    const Timed alone = connectTo({readers.reader}, 0);
    {
        const Pairs p = interleave(200, alone, floorOf(pty, 7, 13));
        closeConnected();
        row("connect: reader alone", figure(p.sideSummary(), "µs"), figure(p.floorSummary(), "µs") + " (identify)",
            ratios(p), realLine(kIdentifyBytes), "≤ 3.00", p.ratioOfMedians() <= 3);
    }
    silentAfterRows(readers, alone);
    absentBeforeRows(readers, work, alone);
    silentBeforeRows(readers);
    return 0;
}
