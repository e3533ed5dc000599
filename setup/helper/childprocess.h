// Starting a program of the helper's: its arguments exactly as the bytes
// they are (a folder name that is not UTF-8 stays itself), no shell, no
// PATH lookup.
#ifndef PORTSETUP_CHILDPROCESS_H
#define PORTSETUP_CHILDPROCESS_H

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace portsetup {

struct SpawnSetup {
    bool ownSession = false;     // in a session of its own, with no terminal to ask on
    bool inputFromNull = false;  // standard input from /dev/null
    int output = -1;             // standard output and error go here, and no other descriptor; -1: as they are
    // Its whole environment, one "NAME=value" each; nothing: this process's.
    std::optional<std::vector<std::string>> environment;
};

// program (by its full path) with args; its process id, or -1 with the
// reason in why.
pid_t spawn(const std::string &program, const std::vector<std::string> &args, const SpawnSetup &setup,
            std::string &why);

struct Ended {
    bool crashed = false;  // ended by a signal
    int status = 0;        // its exit status otherwise
};
// Whether pid has ended, without waiting; reaps it when it has.
std::optional<Ended> ended(pid_t pid);
// Waits for pid to end and reaps it.
Ended waitFor(pid_t pid);

}  // namespace portsetup

#endif  // PORTSETUP_CHILDPROCESS_H
