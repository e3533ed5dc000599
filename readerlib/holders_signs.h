// Signs of a port's holder that any user can read, where the holder's own
// descriptors are another user's and cannot be looked at: a getty or a
// login on the line in utmp, and a command line that names the port (a
// getty's, gpsd's).
#ifndef RFDLL_HOLDERS_SIGNS_H
#define RFDLL_HOLDERS_SIGNS_H

#include "holders.h"
#include "holders_proc.h"

#include <optional>
#include <string>
#include <vector>

namespace rfdll {

// For each target, the live process other than this one that utmpFile
// records on its line: a getty waiting for a login, a login, a user's
// session.
std::vector<std::optional<Holder>> utmpHolders(const std::vector<Target> &targets, const std::string &utmpFile);

// The targets that a command line (its arguments, each ending in '\0')
// names: by the path or its name in /dev, alone or after '='.
std::vector<std::size_t> namedBy(const std::string &commandLine, const std::vector<Target> &targets);

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_SIGNS_H
