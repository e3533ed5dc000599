// Who else has a serial port: what the library looks at, besides the port's
// own advisory lock, before it takes a port.
#ifndef RFDLL_HOLDERS_H
#define RFDLL_HOLDERS_H

#include <optional>
#include <string>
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
// - a UUCP lock file (LCK..name in lockDir) whose process is alive; a lock
//   file whose process has gone is stale and holds nothing;
// - another process with the device open (by its path), as far as this
//   process may look into other processes (all of them for root, its own
//   user's otherwise).
// One pass over the processes serves every path. On Windows, where a port
// cannot be opened twice, nothing is ever found.
std::vector<std::optional<Holder>> findHolders(const std::vector<std::string> &paths,
                                               const std::string &lockDir = "/var/lock");

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_H
