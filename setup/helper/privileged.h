// Starting the privileged step: pkexec and its arguments exactly as the
// bytes they are (a folder name that is not UTF-8 stays itself), with its
// output in a pipe and no terminal to ask on.
#ifndef PORTSETUP_PRIVILEGED_H
#define PORTSETUP_PRIVILEGED_H

#include "childprocess.h"

#include <string>
#include <vector>

namespace portsetup {

struct Started {
    pid_t pid = -1;
    int output = -1;    // the read end of its standard output and error, close-on-exec, non-blocking
    std::string error;  // why it did not start, when pid is -1
};

// program with args, in a session of its own with standard input from
// /dev/null, so that pkexec asks through the desktop's agent or not at all,
// never on a terminal the helper was started from.
Started startCaptured(const std::string &program, const std::vector<std::string> &args);

}  // namespace portsetup

#endif  // PORTSETUP_PRIVILEGED_H
