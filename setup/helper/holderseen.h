// Who holds a tty, as far as any user may see it: a process whose
// controlling terminal it is (/proc/PID/stat), or one with a lock on its node
// (/proc/locks). The descriptors of another user's processes are closed to
// this user, but these and a process's name are not.
#ifndef PORTSETUP_HOLDERSEEN_H
#define PORTSETUP_HOLDERSEEN_H

#include <optional>
#include <string>
#include <sys/types.h>

namespace portsetup {

struct SeenHolder {
    long pid = 0;
    std::string program;  // its name (comm), where it can be read
    std::string user;     // the user it runs as
};

std::optional<SeenHolder> holderSeenByAnyone(const std::string &path, const std::string &procDir = "/proc");

// The user process pid of procDir runs as, or empty.
std::string userOfProcess(long pid, const std::string &procDir = "/proc");

// Its uid, where the process is there.
std::optional<uid_t> uidOfProcess(long pid, const std::string &procDir = "/proc");

}  // namespace portsetup

#endif  // PORTSETUP_HOLDERSEEN_H
