// Who else has a serial port: what the library looks at, besides the port's
// own advisory lock, before it takes a port.
#ifndef RFDLL_HOLDERS_H
#define RFDLL_HOLDERS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rfdll {

struct Holder {
    long pid = 0;           // the holding process
    std::string program;    // its name, where it can be read
    std::string lockFile;   // the lock file that names it, or empty when it simply has the port open
    std::string unknown;    // with pid 0: why nobody could be named, and the port counts as held all the same
    std::string sign = {};  // how it was seen, where not by a lock file or a descriptor: "an advisory lock", ...
};

// "process 812 (term)", "process 812 (term), by lock file LCK..ttyUSB0"
inline std::string describe(const Holder &holder)
{
    if (holder.pid == 0)
        return holder.unknown;
    std::string text = "process " + std::to_string(holder.pid);
    if (!holder.program.empty())
        text += " (" + holder.program + ")";
    if (!holder.lockFile.empty())
        text += ", by lock file " + holder.lockFile;
    else if (!holder.sign.empty())
        text += ", by " + holder.sign;
    return text;
}

// For each of paths, a holder other than this process, or nothing, by the
// first of these signs that names one:
// - a UUCP lock file (LCK..name in lockDir) whose process is alive and is
//   not this one; a lock file whose process has gone is stale and holds
//   nothing;
// - an advisory lock on the device node (flock, fcntl), which /proc/locks
//   lists for every process;
// - a getty or a login on its line, as utmp records it;
// - another process with the device open, by whatever path or node reaches
//   the same device (the device number is compared), in any of its threads,
//   as far as this process may look into other processes (all of them for
//   root, its own user's otherwise);
// - a process not looked into whose command line names the port (a getty's
//   or gpsd's).
// Exclusive mode, the last sign, is met when the port is opened (EBUSY).
// One pass over the processes serves every path, and a process that has
// made one remembers what it found: it follows the free devices' nodes with
// fanotify, so that its later looks need not pass over the processes again
// while no other process has opened them (holders_linux.cpp says exactly
// when it does pass). Safe to call from any thread. On Windows, where a port
// cannot be opened twice, nothing is ever found.
std::vector<std::optional<Holder>> findHolders(const std::vector<std::string> &paths,
                                               const std::string &lockDir = "/var/lock");

// Where the signs are read; other than these only in tests.
struct HolderSources {
    std::string lockDir = "/var/lock";
    std::string utmp = "/var/run/utmp";
    std::string locks = "/proc/locks";
};

struct HolderLook {
    std::vector<std::optional<Holder>> holders;  // for each path, as findHolders()
    // How many processes could not be looked into (other users' programs,
    // for anyone but root): a port no sign names may still be theirs.
    std::size_t unchecked = 0;
};
HolderLook lookForHolders(const std::vector<std::string> &paths, const HolderSources &sources = {});

// "programs of other users (12 processes) could not be checked", or empty.
inline std::string uncheckedNote(std::size_t unchecked)
{
    if (unchecked == 0)
        return {};
    return "programs of other users (" + std::to_string(unchecked) + (unchecked == 1 ? " process" : " processes") +
           ") could not be checked";
}

// The process a lock file's text names: ten ASCII digits and a newline, or
// (an older form) the PID as a binary int. 0 when it names none.
long lockFilePid(std::string_view text);

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_H
