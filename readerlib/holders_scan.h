// The look into other processes' descriptors for the devices of ports:
// every process in /proc (each of its threads that has a table of its own),
// as far as this process may look into them (all of them for root, its own
// user's otherwise), and for the others the command line that anyone may
// read.
#ifndef RFDLL_HOLDERS_SCAN_H
#define RFDLL_HOLDERS_SCAN_H

#include "holders_proc.h"

#include <cstddef>
#include <vector>

namespace rfdll {

// What earlier scans of this process learnt of the processes that hold no
// descriptors, each list sorted:
// - kernel: kernel threads, which never hold a descriptor of a user's
//   (they share one empty table, and never become programs: a helper the
//   kernel starts a program in is not one), so they are passed over;
// - empty: the others found with no descriptor, of which a later scan asks
//   first whether they are kernel threads (most are), which costs one read.
struct Idle {
    std::vector<Process> kernel;
    std::vector<Process> empty;
};

// The ways the scan saves work, each of which a benchmark turns off to
// show what it buys.
struct ScanShortcuts {
    bool sizeIsCount = true;  // an fd folder's size of 0 says it holds none (Linux 6.2 on)
    bool kernelMemo = true;   // kernel threads found once are passed over
    bool share = true;        // a process's descriptors past the first 128 are shared out to other threads
    // The most threads the work is shared out to, where there is enough to
    // share (one per core). Each thread past one costs some CPU, as the walks
    // contend inside the kernel, but the wall time, which the operator waits
    // for, falls to a third on eight (docs/benchmarks.md).
    unsigned threads = 8;
};
void setScanShortcuts(const ScanShortcuts &shortcuts);

struct ScanResult {
    std::vector<long> holders;  // for each device, the first process found with it open, or 0
    std::vector<long> named;    // for each target, a process not looked into whose command line names it, or 0
    std::size_t unchecked = 0;  // processes whose descriptors could not be looked at
    bool blind = false;         // /proc, or a process's folder, could not be read for want of descriptors
    Idle learnt;                // what this scan learnt of processes that hold nothing
};

// Looks into processes for devices (a process with /dev/console open has
// the devices among consoles open), and into the command line of those it
// may not look into for targets.
ScanResult scanProcesses(const std::vector<Process> &processes, const std::vector<dev_t> &devices,
                         const std::vector<dev_t> &consoles, const std::vector<Target> &targets, const Idle &before);

// The devices of the terminals that are the system's console now (such as
// ttyS0 for a machine whose console is its serial port), from sysfs.
std::vector<dev_t> consoleDevices();

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_SCAN_H
