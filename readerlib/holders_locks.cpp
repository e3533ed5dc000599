#include "holders_locks.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace rfdll {
namespace {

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
            std::replace(nested.begin(), nested.end(), '/', '_');
            names.push_back("LCK.." + nested);
        }
        if (!base.empty())
            names.push_back("LCK.." + base);
    }
    return names;
}

// A lock file that names this process is its own (a host that locks the
// port by the same convention before it connects), not another program's.
std::optional<Holder> lockHolder(const std::string &path, const Target &t, int lockDir, bool &blind)
{
    for (const std::string &name : lockNames(path, t)) {
        const long pid = lockFilePid(readSmallFile(lockDir, name.c_str(), 64, blind));
        if (pid != ::getpid() && isAlive(pid))
            return Holder{pid, programOf(pid), name, {}, {}};
    }
    return std::nullopt;
}

}  // namespace

long lockFilePid(std::string_view text)
{
    // The binary form is four bytes of which the last (the high byte of a
    // PID, little-endian) is 0, so no text of four digits passes for one.
    if (text.size() == sizeof(int) && text.back() == '\0') {
        int pid = 0;
        std::copy(text.begin(), text.end(), reinterpret_cast<char *>(&pid));
        return pid;
    }
    std::size_t at = text.find_first_not_of(" \t");
    long pid = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && pid < INT_MAX; ++at)
        pid = pid * 10 + (text[at] - '0');
    return pid;
}

std::vector<std::optional<Holder>> lockFileHolders(const std::vector<std::string> &paths,
                                                   const std::vector<Target> &targets, const std::string &lockDir,
                                                   bool &blind)
{
    std::vector<std::optional<Holder>> found(paths.size());
    const OwnedFd locks(::open(lockDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    blind |= locks.get() < 0 && outOfDescriptors();
    if (locks.get() < 0)
        return found;
    for (std::size_t i = 0; i < paths.size(); ++i)
        found[i] = lockHolder(paths[i], targets[i], locks.get(), blind);
    return found;
}

std::vector<std::optional<Holder>> advisoryLockHolders(const std::vector<Target> &targets, const std::string &locksText)
{
    std::vector<std::optional<Holder>> found(targets.size());
    const long self = ::getpid();
    // "1: FLOCK  ADVISORY  WRITE 812 00:05:90 0 EOF"; a lock that waits
    // for another starts its line with "->" and holds nothing yet.
    std::istringstream lines(locksText);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, node;
        long pid = 0;
        if (!(fields >> id >> kind) || kind == "->" || !(fields >> mode >> access >> pid >> node))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long ino = 0;
        if (std::sscanf(node.c_str(), "%x:%x:%lu", &major, &minor, &ino) != 3 || pid == self)
            continue;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const Target &t = targets[i];
            if (found[i] || !t.isDevice || t.dev != makedev(major, minor) || t.ino != ino)
                continue;
            if (pid > 0)
                found[i] = Holder{pid, programOf(pid), {}, {}, "an advisory lock"};
            else
                found[i] = Holder{0, {}, {}, "held by an advisory lock of a process that cannot be named", {}};
        }
    }
    return found;
}

}  // namespace rfdll
