// What the parts of the look for holders share on Linux: the device looked
// for, a process as /proc names it, and small reads of /proc and sysfs.
#ifndef RFDLL_HOLDERS_PROC_H
#define RFDLL_HOLDERS_PROC_H

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rfdll {

struct Target {
    std::string real;  // the path with every link resolved
    bool isDevice = false;
    dev_t rdev = 0;  // the device
    dev_t dev = 0;   // and the node it was reached by
    ino_t ino = 0;
};

Target targetOf(const std::string &path);

// A process: its PID and the inode number /proc gave its folder, which a
// later process with the same PID does not share.
struct Process {
    long pid;
    ino_t ino;
    bool operator<(const Process &o) const { return pid < o.pid || (pid == o.pid && ino < o.ino); }
    bool operator==(const Process &o) const = default;
};

// The processes in /proc but this one, sorted; blind when /proc cannot be
// read.
std::vector<Process> listProcesses(bool &blind);

// A descriptor of a folder, closed with this object.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_fd(fd) {}
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd();
    int get() const { return m_fd; }
    void reset(int fd);

private:
    int m_fd;
};

bool outOfDescriptors();

// Up to max bytes of the file name in dir (AT_FDCWD for a path), empty if
// it cannot be read; blind is set when that is for want of descriptors.
std::string readSmallFile(int dir, const char *name, std::size_t max, bool &blind);

// All of a file of /proc (such as /proc/locks, a line for each lock).
std::string readWhole(const std::string &path, bool &blind);

// The start of one of /proc/<pid>'s files, empty if it cannot be read.
std::string procFile(long pid, const char *name, std::size_t max);

// Its name (comm), where it can be read.
std::string programOf(long pid);

// Whether pid is a process that is running (not a zombie).
bool isAlive(long pid);

// The processes this one was started from, its parent first, up to the
// first that cannot be read.
std::vector<long> ancestors();

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_PROC_H
