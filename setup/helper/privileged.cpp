/*
 * Starts a program with its standard output and error going into a close-on-exec pipe, and returns
 * its pid with the pipe's non-blocking read end, or the error text when the pipe or the start
 * failed.
 */
#include "privileged.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace portsetup {

Started startCaptured(const std::string &program, const std::vector<std::string> &args)
{
    Started s;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        s.error = std::strerror(errno);
        return s;
    }
    SpawnSetup setup;
    setup.ownSession = true;
    setup.inputFromNull = true;
    setup.output = pipeFds[1];
    const pid_t pid = spawn(program, args, setup, s.error);
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return s;
    }
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    s.pid = pid;
    s.output = pipeFds[0];
    return s;
}

}  // namespace portsetup
