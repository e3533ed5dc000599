// Opening the installer on a Linux desktop.
#include "driversetup.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

namespace {

enum class Action {
    Nothing,  // nothing there
    Start,    // a program of this system: started as it is
    Desktop,  // a document (or a Windows program): the desktop's opener
};

// A regular file this user may execute that starts as an ELF image or as a
// script ("#!") is a program the kernel runs itself.
Action actionFor(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Action::Nothing;
    // A FIFO, a socket or a device is neither a program nor a document: the
    // opener would wait on it for ever, or open the device.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return Action::Nothing;
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return Action::Desktop;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Action::Desktop;
    char magic[4] = {};
    const ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    if (n == 4 && std::memcmp(magic,
                              "\x7f"
                              "ELF",
                              4) == 0)
        return Action::Start;
    if (n >= 2 && magic[0] == '#' && magic[1] == '!')
        return Action::Start;
    return Action::Desktop;
}

// Starts program with argv {argv0, argument (if any)}: no shell, its own
// session, default signal handling, and waited for by a thread of its own,
// so the window never waits and no zombie is left behind. searchPath looks
// program up on PATH (see findOnPath); otherwise it is the path of the file to run.
void spawnDetached(const std::string &program, bool searchPath, const std::string *argument)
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

    const std::string file = searchPath ? findOnPath(program.c_str()) : program;
    if (file.empty()) {
        posix_spawnattr_destroy(&attr);
        return;  // no opener: nothing to show, as on a desktop without one
    }
    // Only the standard streams go with it: a descriptor that a library
    // opened without close-on-exec (a reader's port among them) would
    // otherwise stay open in the installer or the opener after the program
    // has let it go, and the port would look held.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string argv0 = program, argv1 = argument ? *argument : std::string();
    char *argv[] = {argv0.data(), argument ? argv1.data() : nullptr, nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, file.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0)
        return;  // nothing to show, as on a desktop without an opener
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error &) {
        // No thread to be had: the opener stays a zombie until the program
        // ends, which is better than a click that fails.
    }
}

}  // namespace

std::string findOnPath(const char *name)
{
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!entry.starts_with('/'))
            continue;
        const std::string candidate = std::string(entry) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

void openWithDesktop(const std::string &path)
{
    switch (actionFor(path)) {
    case Action::Nothing:
        return;
    case Action::Start:
        spawnDetached(path, false, nullptr);
        return;
    case Action::Desktop:
        spawnDetached("xdg-open", true, &path);
        return;
    }
}

}  // namespace setup
