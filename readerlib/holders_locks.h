// Locks that name a port's holder: UUCP lock files in the lock folder, and
// the advisory locks the kernel lists for every process in /proc/locks.
// Both can be read by any user, so they name other users' programs too.
#ifndef RFDLL_HOLDERS_LOCKS_H
#define RFDLL_HOLDERS_LOCKS_H

#include "holders.h"
#include "holders_proc.h"

#include <optional>
#include <string>
#include <vector>

namespace rfdll {

// For each target, the live process other than this one that a lock file
// for its path names; blind is set when the files could not be read for
// want of descriptors.
std::vector<std::optional<Holder>> lockFileHolders(const std::vector<std::string> &paths,
                                                   const std::vector<Target> &targets, const std::string &lockDir,
                                                   bool &blind);

// For each target device node, a process other than this one with an
// advisory lock (flock, fcntl or an open file description's) on it, as
// locksText (the text of /proc/locks) lists them. A lock whose process
// cannot be named (an open file description's, or one of another PID
// namespace) holds the port all the same.
std::vector<std::optional<Holder>> advisoryLockHolders(const std::vector<Target> &targets,
                                                       const std::string &locksText);

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_LOCKS_H
