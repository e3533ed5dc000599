// The look for holders, tying its parts: the signs anyone may read first
// (lock files, advisory locks, utmp), then what this process knows since its
// last scan (holders_watch.h), then a scan of the other processes for the
// rest (holders_scan.h).
#include "holders.h"

#include "holders_locks.h"
#include "holders_proc.h"
#include "holders_scan.h"
#include "holders_signs.h"
#include "holders_watch.h"

#include <algorithm>
#include <fcntl.h>

namespace rfdll {
namespace {

// The first sign of each list that names a holder, where none is known yet.
void take(std::vector<std::optional<Holder>> &found, const std::vector<std::optional<Holder>> &signs)
{
    for (std::size_t i = 0; i < found.size(); ++i)
        if (!found[i] && signs[i])
            found[i] = signs[i];
}

struct Wanted {
    std::vector<dev_t> devices;   // to look for in other processes
    std::vector<std::size_t> of;  // the paths still free
    std::vector<Target> targets;  // of each path still free (others empty), for command lines
    bool allKnown = true;         // every one known free since the last scan
};

// What opens /dev/console opens no node of the console's own, so for a port
// that is the console now only a scan can tell.
Wanted stillFree(const std::vector<Target> &targets, const std::vector<std::optional<Holder>> &found,
                 const std::vector<bool> &knownFree, const std::vector<dev_t> &consoles)
{
    Wanted w;
    w.targets.resize(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (found[i] || !targets[i].isDevice)
            continue;
        const dev_t rdev = targets[i].rdev;
        w.allKnown &= knownFree[i] && std::find(consoles.begin(), consoles.end(), rdev) == consoles.end();
        if (std::find(w.devices.begin(), w.devices.end(), rdev) == w.devices.end())
            w.devices.push_back(rdev);
        w.of.push_back(i);
        w.targets[i] = targets[i];
    }
    return w;
}

// The scan of the processes for the devices still free; with every one of
// them known free, only the processes started since the last scan.
std::size_t scanFor(const std::vector<Target> &targets, std::vector<std::optional<Holder>> &found,
                    const std::vector<unsigned> &generations, const Wanted &w, const std::vector<dev_t> &consoles)
{
    FreeNodeWatch &watch = FreeNodeWatch::instance();
    bool blind = false;
    std::vector<Process> processes = listProcesses(blind);
    Idle idle = watch.idle();
    const std::vector<Process> scanned = w.allKnown ? watch.startedSince(processes) : processes;
    ScanResult scan = scanProcesses(scanned, w.devices, consoles, w.targets, idle);
    blind |= scan.blind;
    const std::size_t unchecked = scan.unchecked + (w.allKnown ? watch.unchecked() : 0);
    std::vector<bool> free(targets.size());
    for (const std::size_t i : w.of) {
        const auto d = std::find(w.devices.begin(), w.devices.end(), targets[i].rdev) - w.devices.begin();
        if (const long pid = scan.holders[static_cast<std::size_t>(d)])
            found[i] = Holder{pid, programOf(pid), {}, {}, {}};
        else if (const long named = scan.named[i])
            found[i] = Holder{named, programOf(named), {}, {}, "its command line"};
        else if (blind)
            found[i] = Holder{0, {}, {}, "cannot be checked for holders: too many open files", {}};
        else
            free[i] = true;
    }
    if (!blind)
        watch.settle(targets, generations, free, std::move(processes), scanned, std::move(scan.learnt), unchecked);
    return unchecked;
}

}  // namespace

HolderLook lookForHolders(const std::vector<std::string> &paths, const HolderSources &sources)
{
    HolderLook look;
    std::vector<Target> targets;
    targets.reserve(paths.size());
    for (const std::string &path : paths)
        targets.push_back(targetOf(path));

    // The exact, cheap signs first, which name other users' programs too.
    bool blind = false;
    look.holders = lockFileHolders(paths, targets, sources.lockDir, blind);
    take(look.holders, advisoryLockHolders(targets, readWhole(sources.locks, blind)));
    take(look.holders, utmpHolders(targets, sources.utmp));
    if (blind)
        for (std::optional<Holder> &h : look.holders)
            if (!h)
                h = Holder{0, {}, {}, "cannot be checked for holders: too many open files", {}};

    std::vector<unsigned> generations;
    const std::vector<bool> knownFree = FreeNodeWatch::instance().look(targets, generations);
    const std::vector<dev_t> consoles = consoleDevices();
    const Wanted wanted = stillFree(targets, look.holders, knownFree, consoles);
    if (!wanted.devices.empty())
        look.unchecked = scanFor(targets, look.holders, generations, wanted, consoles);
    return look;
}

std::vector<std::optional<Holder>> findHolders(const std::vector<std::string> &paths, const std::string &lockDir)
{
    HolderSources sources;
    sources.lockDir = lockDir;
    return lookForHolders(paths, sources).holders;
}

}  // namespace rfdll
