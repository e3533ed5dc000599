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
    long pid = 0;          // the holding process
    std::string program;   // its name, where it can be read
    std::string lockFile;  // the lock file that names it, or empty when it simply has the port open
    std::string unknown;   // with pid 0: why nobody could be named, and the port counts as held all the same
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
    return text;
}

// For each of paths, a holder other than this process, or nothing:
// - a UUCP lock file (LCK..name in lockDir) whose process is alive and is
//   not this one; a lock file whose process has gone is stale and holds
//   nothing;
// - another process with the device open, by whatever path or node reaches
//   the same device (the device number is compared), as far as this process
//   may look into other processes (all of them for root, its own user's
//   otherwise).
// One pass over the processes serves every path, and a process that has
// made one remembers what it found: it follows the free devices' nodes with
// fanotify, so that its later looks need not pass over the processes again
// while no other process has opened them (holders_linux.cpp says exactly
// when it does pass). Safe to call from any thread. On Windows, where a port
// cannot be opened twice, nothing is ever found.
std::vector<std::optional<Holder>> findHolders(const std::vector<std::string> &paths,
                                               const std::string &lockDir = "/var/lock");

// The process a lock file's text names: ten ASCII digits and a newline, or
// (an older form) the PID as a binary int. 0 when it names none.
long lockFilePid(std::string_view text);

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_H
