// Opening the installer on a Linux desktop.
#include "driversetup.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace setup {

// The target of /proc/self/exe, byte for byte: a folder whose name is not
// valid in the locale's encoding must not be lost on the way. Empty if the
// link cannot be read.
std::string executablePath()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The desktop's default opener, given the path's bytes as its only argument:
// no shell, its own session, default signal handling, and waited for by a
// thread of its own, so the window never waits and no zombie is left behind.
void openWithDesktop(const std::string &path)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    char opener[] = "xdg-open";
    std::string argument = path;
    char *argv[] = {opener, argument.data(), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, opener, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0)
        return;  // no opener: nothing to show, as on a desktop without one
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace setup
