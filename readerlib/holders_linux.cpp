#include "holders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

namespace rfdll {
namespace {

struct Target {
    std::string real;  // the path with every link resolved
    bool isDevice = false;
};

Target targetOf(const std::string &path)
{
    Target t;
    if (char *real = ::realpath(path.c_str(), nullptr)) {
        t.real = real;
        std::free(real);
    }
    struct stat st {};
    t.isDevice = ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    return t;
}

// Set when a look failed for want of descriptors: what was not seen then may
// be a holder, so nothing counts as free.
thread_local bool tBlind = false;

void noteFailure()
{
    if (errno == EMFILE || errno == ENFILE)
        tBlind = true;
}

std::string readSmallFile(int dir, const char *name, std::size_t max)
{
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        noteFailure();
        return {};
    }
    std::string text(max, '\0');
    const ssize_t n = ::read(fd, text.data(), max);
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// The start of one of /proc/<pid>'s files, empty if it cannot be read.
std::string procFile(long pid, const char *name, std::size_t max)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text = readSmallFile(fd, name, max);
    ::close(fd);
    return text;
}

std::string programOf(long pid)
{
    std::string name = procFile(pid, "comm", 64);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
        name.pop_back();
    return name;
}

bool isAlive(long pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    // A process that has ended but that its parent has not yet reaped (a
    // zombie) still answers kill(), yet it holds nothing any more. Its state
    // follows the name in parentheses, which may itself hold a ')'.
    const std::string stat = procFile(pid, "stat", 128);
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || (stat[end + 2] != 'Z' && stat[end + 2] != 'X');
}

// The process a lock file names: ten ASCII digits and a newline, or (an
// older form) the PID as a binary int. 0 when it names none.
long lockPid(const std::string &text)
{
    std::size_t at = text.find_first_not_of(" \t");
    if (at != std::string::npos && text[at] >= '0' && text[at] <= '9') {
        long pid = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && pid < INT_MAX; ++at)
            pid = pid * 10 + (text[at] - '0');
        return pid;
    }
    if (text.size() == sizeof(int)) {
        int pid = 0;
        std::copy(text.begin(), text.end(), reinterpret_cast<char *>(&pid));
        return pid;
    }
    return 0;
}

// The names a lock file for path may have: LCK.. and the device's name
// (ttyUSB0), or, for a device in a folder of /dev, its path there with "_"
// for "/" (pts_3), for the path as given and with its links resolved.
std::vector<std::string> lockNames(const std::string &path, const Target &t)
{
    std::vector<std::string> names;
    for (const std::string &p : {path, t.real}) {
        if (p.empty())
            continue;
        std::string base = p.substr(p.find_last_of('/') + 1);
        if (p.starts_with("/dev/") && p.find('/', 5) != std::string::npos) {
            std::string nested = p.substr(5);
            for (char &c : nested)
                if (c == '/')
                    c = '_';
            names.push_back("LCK.." + nested);
        }
        if (!base.empty())
            names.push_back("LCK.." + base);
    }
    return names;
}

std::optional<Holder> lockHolder(const std::string &path, const Target &t, int lockDir)
{
    if (lockDir < 0)
        return std::nullopt;
    for (const std::string &name : lockNames(path, t)) {
        const long pid = lockPid(readSmallFile(lockDir, name.c_str(), 64));
        if (isAlive(pid))
            return Holder{pid, programOf(pid), name, {}};
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::optional<Holder>> findHolders(const std::vector<std::string> &paths, const std::string &lockDir)
{
    std::vector<std::optional<Holder>> found(paths.size());
    std::vector<Target> targets;
    targets.reserve(paths.size());
    for (const std::string &path : paths)
        targets.push_back(targetOf(path));

    tBlind = false;
    const int locks = ::open(lockDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (locks < 0)
        noteFailure();
    std::size_t open = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        found[i] = lockHolder(paths[i], targets[i], locks);
        open += !found[i] && targets[i].isDevice;
    }
    if (locks >= 0)
        ::close(locks);
    if (open == 0)
        return found;

    // Every other process's open files. readlink() only: it never opens or
    // waits on what a descriptor refers to, and the kernel shows a device
    // opened through a link (/dev/serial/by-id/...) by its own path.
    DIR *proc = ::opendir("/proc");
    if (!proc)
        noteFailure();
    const long self = ::getpid();
    while (const dirent *entry = proc ? ::readdir(proc) : nullptr) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || pid == self)
            continue;
        const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR *fds = ::opendir(fdDir.c_str());
        if (!fds) {
            noteFailure();
            continue;  // gone, or not ours to look into
        }
        while (const dirent *fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            char link[PATH_MAX];
            const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link);
            if (n <= 5 || std::string_view(link, 5) != "/dev/")
                continue;
            const std::string_view target(link, static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < paths.size(); ++i)
                if (!found[i] && targets[i].isDevice && target == targets[i].real)
                    found[i] = Holder{pid, programOf(pid), {}, {}};
        }
        ::closedir(fds);
    }
    if (proc)
        ::closedir(proc);
    if (tBlind)
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (!found[i] && targets[i].isDevice)
                found[i] = Holder{0, {}, {}, "cannot be checked for holders: too many open files"};
    return found;
}

}  // namespace rfdll
