/*
 * Starts a program through posix_spawn, with its standard descriptors, session and environment set
 * as SpawnSetup asks, then polls for its end or waits for it by pid. Both ended and waitFor reap
 * the child, so only the first call that sees its end gets its status.
 */
#include "childprocess.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace portsetup {
namespace {

// The strings' own bytes, as the null-terminated array exec wants.
std::vector<char *> pointersTo(std::vector<std::string> &strings)
{
    // The pointers lead into the strings' own buffers, so the strings must outlive them and stay
    // unchanged until posix_spawn has used them.
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

Ended endedAs(int status)
{
    if (WIFSIGNALED(status))
        return Ended{true, 0};
    return Ended{false, WEXITSTATUS(status)};
}

}  // namespace

pid_t spawn(const std::string &program, const std::vector<std::string> &args, const SpawnSetup &setup, std::string &why)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (setup.ownSession)
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (setup.inputFromNull)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (setup.output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, setup.output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, setup.output, STDERR_FILENO);
        // Closes every descriptor from 3 up in the child, after the two copies are made, so output
        // is the only extra descriptor it keeps.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv = pointersTo(strings);
    // A named copy, because envp points into it and it must outlive posix_spawn; with no
    // environment given, envp holds only the terminator and environ is passed instead.
    std::vector<std::string> environment = setup.environment.value_or(std::vector<std::string>());
    std::vector<char *> envp = pointersTo(environment);
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), setup.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        why = std::strerror(error);
        return -1;
    }
    return pid;
}

std::optional<Ended> ended(pid_t pid)
{
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Any other failure, such as a pid already reaped, reads as an end by signal, so a polling
    // caller stops.
    if (got < 0)
        return Ended{true, 0};  // not ours to wait for any more
    if (got == 0)
        return std::nullopt;
    return endedAs(status);
}

Ended waitFor(pid_t pid)
{
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return Ended{true, 0};
    return endedAs(status);
}

}  // namespace portsetup
