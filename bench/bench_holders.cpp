// The look for other holders of a port as the rest of the system grows:
// connect to the reader alone with helper processes holding descriptors,
// at this machine's own size, at 31k descriptors in 480 processes and at
// 50k, each as the first connect of a fresh process (a program's first
// "Connet Reader") and as a later connect in the same process. Each is timed
// in turns with the floor of the existing connect rows: the identify
// exchange on a pseudo-terminal pair.
#include "rfdll.h"
#include "connect.h"
#include "launch.h"
#include "ptyfloor.h"
#include "loadholders.h"
#include "stats.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bench;

namespace {

int32_t gConnected = 0;

void closeConnected()
{
    if (gConnected > 0)
        closecomm(gConnected);
    gConnected = 0;
}

double freshProcessConnect(const passwd *as = nullptr)
{
    closeConnected();
    return bench::freshConnect(as);
}

struct Figures {
    Size size;
    Pairs fresh, later;
};

// Fresh processes' connects and the floor in turns, each going first every
// other time.
Pairs freshConnects(int rounds, const passwd *as, const Timed &floor)
{
    Pairs p;
    for (int r = 0; r < rounds; ++r) {
        double side = -1, base = 0;
        for (int k = 0; k < 2; ++k) {
            if ((r + k) % 2 == 0) {
                side = freshProcessConnect(as);
            } else {
                const auto start = Clock::now();
                if (!floor.call())
                    std::exit(1);
                base = microseconds(Clock::now() - start);
            }
        }
        if (side < 0) {
            std::fprintf(stderr, "bench_holders: a fresh process's connect failed\n");
            std::exit(1);
        }
        p.add(side, base);
    }
    return p;
}

// The machine's size, fresh processes' connects, then this process's later
// connects, likewise in turns with the floor.
Figures figures(int freshRounds, int laterRounds, const Timed &floor, const Timed &later)
{
    Figures f;
    f.size = measure();
    f.fresh = freshConnects(freshRounds, nullptr, floor);
    later.prepare();
    later.call();  // this process's first, untimed
    f.later = interleave(laterRounds, later, floor);
    closeConnected();
    return f;
}

// An ordinary user in dialout, where this runs as root and the user is there
// (RF_BENCH_USER, or rfuser): the reader's node is given to dialout as an
// adapter's is, and the user has a program of its own holding kOwn
// descriptors beside root's.
constexpr long kOwn = 1000;

struct Measured {
    Figures base, desktop, big;
    std::optional<passwd> user;
    Pairs asUser;
    Size userSize;
};

// This machine as it is; then helpers up to 480 processes holding 31k
// descriptors in all, and the same processes holding 50k.
bool measureAll(const std::string &readerLink, const Timed &floor, const Timed &later, Measured &m)
{
    m.base = figures(40, 200, floor, later);
    const Size now = measure();
    const int extraProcesses = std::max(1L, 480 - now.processes);
    const char *userName = std::getenv("RF_BENCH_USER") ? std::getenv("RF_BENCH_USER") : "rfuser";
    const passwd *found = ::geteuid() == 0 ? ::getpwnam(userName) : nullptr;
    const group *dialout = ::getgrnam("dialout");
    if (found && dialout)
        m.user = *found;
    {
        const Holders holders(extraProcesses, std::max(0L, 31000 - now.descriptors));
        m.desktop = figures(20, 200, floor, later);
        if (m.user) {
            char *node = ::realpath(readerLink.c_str(), nullptr);
            if (!node || ::chown(node, 0, dialout->gr_gid) != 0 || ::chmod(node, 0660) != 0)
                return false;
            setenv("RFDLL_PORTS", node, 1);
            std::free(node);
            const Holders own(1, kOwn, &*m.user);
            m.userSize = measure();
            m.asUser = freshConnects(20, &*m.user, floor);
            setenv("RFDLL_PORTS", readerLink.c_str(), 1);
        }
    }
    {
        const Holders holders(extraProcesses, std::max(0L, 50000 - now.descriptors));
        m.big = figures(20, 200, floor, later);
    }
    return true;
}

double ms(const Pairs &p) { return p.sideSummary().median / 1000; }

void show(const std::string &what, const Pairs &p, const std::string &goal, bool met)
{
    const std::string who = what.find(", as ") == std::string::npos ? ", " + machineText() : "";
    row(what + who, figure(p.sideSummary(), "µs"), figure(p.floorSummary(), "µs") + " (identify)", ratios(p),
        realLine(20), goal, met);
}

void connectRows(const Measured &m)
{
    const Figures &base = m.base, &desktop = m.desktop, &big = m.big;
    // Today's rows (docs/benchmarks.md before this look changed): the reader
    // alone at 43.98 times its floor.
    constexpr double kToday = 43.98;
    show("connect: reader alone, this machine (" + sizeText(base.size) + "), a fresh process's first", base.fresh,
         "≤ " + number(kToday) + " (today's ratio)", base.fresh.ratioOfMedians() <= kToday);
    show("connect: reader alone, this machine, a later one in the same process", base.later,
         "≤ " + number(kToday) + " (today's ratio)", base.later.ratioOfMedians() <= kToday);
    show("connect: reader alone, " + sizeText(desktop.size) + ", a fresh process's first", desktop.fresh, "≤ 30 ms",
         ms(desktop.fresh) <= 30);
    show("connect: reader alone, " + sizeText(desktop.size) + ", a later one in the same process", desktop.later,
         "≤ 5 ms", ms(desktop.later) <= 5);
    if (m.user)
        show("connect: reader alone, " + sizeText(m.userSize) + " (root's but " + std::to_string(kOwn) +
                 " in a program of the user's own), a fresh process's first, as " + m.user->pw_name + " (uid " +
                 std::to_string(m.user->pw_uid) + ", in dialout), " + machineSize() +
                 ", with every sign a user can read",
             m.asUser, "≤ 5 ms", ms(m.asUser) <= 5);
    show("connect: reader alone, " + sizeText(big.size) + ", a fresh process's first (" +
             number(ms(big.fresh) / ms(desktop.fresh)) + " times the 31k figure)",
         big.fresh, "≤ 1.5 × the 31k figure (" + number(1.5 * ms(desktop.fresh)) + " ms)",
         ms(big.fresh) <= 1.5 * ms(desktop.fresh));
    show("connect: reader alone, " + sizeText(big.size) + ", a later one in the same process (" +
             number(ms(big.later) / ms(desktop.later)) + " times the 31k figure)",
         big.later, "≤ 1.5 × the 31k figure (" + number(1.5 * ms(desktop.later)) + " ms)",
         ms(big.later) <= 1.5 * ms(desktop.later));
}

// Growth: what each further descriptor on the machine adds, from this
// machine's size to 50k (was 3.4 µs).
void growthRow(const Measured &m)
{
    const Figures &base = m.base, &desktop = m.desktop, &big = m.big;
    const double added = double(big.size.descriptors - base.size.descriptors);
    const auto perDescriptor = [&](const Pairs &small, const Pairs &large) {
        return (large.medianOfDifferences() - small.medianOfDifferences()) / added;
    };
    const double freshGrowth = perDescriptor(base.fresh, big.fresh);
    const double laterGrowth = perDescriptor(base.later, big.later);
    row("connect: growth with the descriptors on the machine, " + std::to_string(base.size.descriptors) + " → " +
            std::to_string(desktop.size.descriptors) + " → " + std::to_string(big.size.descriptors) +
            " (fresh process: " + number(ms(base.fresh)) + ", " + number(ms(desktop.fresh)) + ", " +
            number(ms(big.fresh)) + " ms; later: " + number(ms(base.later)) + ", " + number(ms(desktop.later)) + ", " +
            number(ms(big.later)) + " ms)",
        number(freshGrowth * 1000, "%.1f") + " ns per descriptor, fresh process; " +
            number(laterGrowth * 1000, "%.1f") + " ns later",
        "the differences to the floor", "-", "-", "≤ 1000 ns fresh, ≤ 100 ns later (was 3400 ns)",
        freshGrowth <= 1.0 && laterGrowth <= 0.1);
}

}  // namespace

int main(int argc, char **argv)
{
    const auto [emu, work] = benchArgs(argc, argv, "bench_holders RFEMU WORKDIR");

    const std::string readerLink = work + "/holders-reader";
    helper(spawn(emu, {"--link", readerLink}));
    if (!waitForPath(readerLink))
        return 1;
    setenv("RFDLL_PORTS", readerLink.c_str(), 1);
    PtyFloor pty;
    const Timed floor{{}, [&pty] { return pty.exchange(7, 13); }};
    const Timed later = connectTo({readerLink}, 0, gConnected, closeConnected, "bench_holders");
    Measured m;
    if (!measureAll(readerLink, floor, later, m))
        return 1;
    connectRows(m);
    growthRow(m);
    return 0;
}
