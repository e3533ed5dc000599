#include "holders_proc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rfdll {

Target targetOf(const std::string &path)
{
    Target t;
    if (char *real = ::realpath(path.c_str(), nullptr)) {
        t.real = real;
        std::free(real);
    }
    struct stat st {};
    t.isDevice = ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    if (t.isDevice) {
        t.rdev = st.st_rdev;
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    }
    return t;
}

std::vector<Process> listProcesses(bool &blind)
{
    std::vector<Process> all;
    DIR *proc = ::opendir("/proc");
    if (!proc) {
        blind = true;
        return all;
    }
    const long self = ::getpid();
    try {
        while (const dirent *entry = ::readdir(proc)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
                continue;
            char *end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (!*end && pid != self)
                all.push_back({pid, entry->d_ino});
        }
    } catch (...) {
        ::closedir(proc);
        throw;
    }
    ::closedir(proc);
    std::sort(all.begin(), all.end());
    return all;
}

OwnedFd::~OwnedFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void OwnedFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool outOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

std::string readSmallFile(int dir, const char *name, std::size_t max, bool &blind)
{
    const OwnedFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        blind |= outOfDescriptors();
        return {};
    }
    std::string text(max, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), max);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

std::string readWhole(const std::string &path, bool &blind)
{
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        blind |= outOfDescriptors();
        return {};
    }
    std::string text;
    char buffer[16384];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < (64u << 20);)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

std::string procFile(long pid, const char *name, std::size_t max)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/%s", pid, name);
    bool ignored = false;
    return readSmallFile(AT_FDCWD, path, max, ignored);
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
    // A process whose first thread has ended (pthread_exit) shows that
    // thread's state while its others run on: more than one task left.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || (stat[end + 2] != 'Z' && stat[end + 2] != 'X'))
        return true;
    char tasks[48];
    std::snprintf(tasks, sizeof tasks, "/proc/%ld/task", pid);
    struct stat st {};
    return ::stat(tasks, &st) == 0 && st.st_nlink > 3;  // ".", ".." and the ended one
}

std::vector<long> ancestors()
{
    std::vector<long> found;
    for (long pid = ::getppid(); pid > 1 && found.size() < 1024;) {
        found.push_back(pid);
        // The parent's PID is the second field after the name in
        // parentheses, which may itself hold a ')'.
        const std::string stat = procFile(pid, "stat", 512);
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 4 >= stat.size())
            break;
        pid = std::strtol(stat.c_str() + end + 4, nullptr, 10);
    }
    return found;
}

}  // namespace rfdll
