#include "holders_scan.h"

#include "holders_queue.h"
#include "holders_signs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace rfdll {
namespace {

ScanShortcuts g_shortcuts;

// /dev/console: another name for the terminals the kernel writes its
// console to, so a process that has it open has those open.
const dev_t kConsole = makedev(5, 1);

// Past this many descriptors, a process's are shared out in parts of
// kPart, so that one process with thousands does not keep one thread busy
// while the others wait.
constexpr std::size_t kShareFrom = 128;
constexpr std::size_t kPart = 64;

// Whether pid is a kernel thread: PF_KTHREAD among the flags of
// /proc/<pid>/stat, the seventh field after the name in parentheses (the
// ninth in all).
bool isKernelThread(int proc, long pid)
{
    char name[32];
    std::snprintf(name, sizeof name, "%ld/stat", pid);
    bool ignored = false;
    const std::string stat = readSmallFile(proc, name, 512, ignored);
    std::size_t at = stat.rfind(')');
    for (int field = 0; field < 7 && at != std::string::npos; ++field)
        at = stat.find(' ', at + 1);
    if (at == std::string::npos)
        return false;
    constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
    return (std::strtoul(stat.c_str() + at + 1, nullptr, 10) & kKernelThread) != 0;
}

// Whether this process has any capability in effect (which may let it
// into other users' processes).
bool privileged()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;  // unknown: try every process
    return std::any_of(std::begin(data), std::end(data), [](const auto &d) { return d.effective != 0; });
}

// Whether two tasks share one table of descriptors. A task that has ended
// has none, which no other shares.
bool sameTable(long a, long b) { return ::syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0) == 0; }

// One table of descriptors (a process's, or a thread's own), as its fd
// folder names them. The folder stays open while any of them is still to
// be looked at.
struct Table {
    long pid = 0;
    OwnedFd fds;                        // /proc/<pid>/fd or /proc/<pid>/task/<tid>/fd
    std::vector<char> names;            // each ends in '\0'
    std::vector<std::uint32_t> starts;  // where each begins
    std::atomic<bool> refused{false};   // its descriptors are not ours to look at
    Table(long p, int fd) : pid(p), fds(fd) {}
};

class ProcessScan {
public:
    ProcessScan(const std::vector<dev_t> &devices, const std::vector<dev_t> &consoles,
                const std::vector<Target> &targets, const Idle &before);
    void scan(int proc, const Process &process, WorkQueue &queue);
    ScanResult result();

private:
    bool passOver(int proc, const Process &process);
    std::shared_ptr<Table> readTable(int proc, const char *folder, long pid);
    void lookAt(Table &table, std::size_t begin, std::size_t end);
    void scanTable(const std::shared_ptr<Table> &table, WorkQueue &queue);
    void scanThreads(int proc, const Process &process, WorkQueue &queue);
    void notLookedInto(long pid);
    void learn(std::vector<Process> Idle::*list, const Process &p);

    const std::vector<dev_t> &m_devices;  // what is looked for
    std::vector<bool> m_console;          // for each, whether /dev/console reaches it
    const std::vector<Target> &m_targets;
    const Idle &m_before;
    bool m_sizeIsCount = false;              // an fd folder's size is its number of descriptors
    bool m_ownUserOnly = false;              // without privileges: only its own user's processes may be looked into
    uid_t m_user = 0;                        // this process's effective user
    std::vector<std::atomic<long>> m_found;  // by whom, 0 for nobody yet
    std::vector<std::atomic<long>> m_named;
    std::atomic<std::size_t> m_unchecked{0};
    std::vector<long> m_ancestors;  // sorted
    std::atomic<bool> m_blind{false};
    std::mutex m_lock;  // guards m_learnt
    Idle m_learnt;
};

ProcessScan::ProcessScan(const std::vector<dev_t> &devices, const std::vector<dev_t> &consoles,
                         const std::vector<Target> &targets, const Idle &before)
    : m_devices(devices), m_console(devices.size()), m_targets(targets), m_before(before), m_found(devices.size()),
      m_named(targets.size()), m_ancestors(ancestors())
{
    std::sort(m_ancestors.begin(), m_ancestors.end());
    for (std::size_t i = 0; i < devices.size(); ++i)
        m_console[i] = std::find(consoles.begin(), consoles.end(), devices[i]) != consoles.end();
    // Since Linux 6.2; before, the size is 0 even here, where a descriptor is open.
    struct statx own {};
    m_user = ::geteuid();
    m_ownUserOnly = m_user != 0 && !privileged();
    m_sizeIsCount = g_shortcuts.sizeIsCount &&
                    ::statx(AT_FDCWD, "/proc/self/fd", AT_STATX_DONT_SYNC, STATX_SIZE, &own) == 0 &&
                    (own.stx_mask & STATX_SIZE) && own.stx_size > 0;
}

void ProcessScan::learn(std::vector<Process> Idle::*list, const Process &p)
{
    const std::lock_guard guard(m_lock);
    (m_learnt.*list).push_back(p);
}

// The descriptors [begin, end) of table. The device number is read with
// statx() of /proc/<pid>/fd/<n>, which reaches the open file itself,
// whatever path (a link, a bind mount, another node of the same device) it
// was opened by; nothing is opened, and a network file system answers from
// what it has. Whether another process's open files may be looked at is
// decided for the process as a whole (the rules of ptrace), so once that is
// refused (readlink() is refused too, where a security module that refuses
// the stat of one file would let it through) the rest of its descriptors
// are left.
void ProcessScan::lookAt(Table &table, std::size_t begin, std::size_t end)
{
    for (std::size_t k = begin; k < end && !table.refused.load(std::memory_order_relaxed); ++k) {
        const char *name = table.names.data() + table.starts[k];
        struct statx sx {};
        if (::statx(table.fds.get(), name, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
            char ignored;
            if ((errno == EACCES || errno == EPERM) && ::readlinkat(table.fds.get(), name, &ignored, 1) < 0 &&
                (errno == EACCES || errno == EPERM))
                table.refused = true;
            continue;
        }
        if (!S_ISCHR(sx.stx_mode))
            continue;
        const dev_t device = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            long nobody = 0;
            if (m_devices[i] == device || (device == kConsole && m_console[i]))
                m_found[i].compare_exchange_strong(nobody, table.pid);
        }
    }
}

// A process whose descriptors are another user's: what its command line
// names, which anyone may read. A process this one was started from (sudo,
// runuser, a terminal's "-e") names the port to hand it on, not to hold it.
void ProcessScan::notLookedInto(long pid)
{
    ++m_unchecked;
    if (std::binary_search(m_ancestors.begin(), m_ancestors.end(), pid))
        return;
    for (const std::size_t i : namedBy(procFile(pid, "cmdline", 4096), m_targets)) {
        long nobody = 0;
        m_named[i].compare_exchange_strong(nobody, pid);
    }
}

// A kernel thread an earlier scan found, or one among the processes found
// empty before, needs no more.
bool ProcessScan::passOver(int proc, const Process &process)
{
    const auto in = [&process](const std::vector<Process> &list) {
        return std::binary_search(list.begin(), list.end(), process);
    };
    if (!g_shortcuts.kernelMemo)
        return false;
    if (in(m_before.kernel))
        return true;
    if (in(m_before.empty) && isKernelThread(proc, process.pid)) {
        learn(&Idle::kernel, process);
        return true;
    }
    return false;
}

// The names in one fd folder, or nothing where it cannot be read. A few
// names first: the first of them tells whether the rest may be looked at,
// before the others are read.
std::shared_ptr<Table> ProcessScan::readTable(int proc, const char *folder, long pid)
{
    auto table = std::make_shared<Table>(pid, -1);  // first, so that no failed allocation leaves the folder open
    table->fds.reset(::openat(proc, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int fds = table->fds.get();
    if (fds < 0) {
        m_blind = m_blind || outOfDescriptors();
        if (errno == EACCES || errno == EPERM)
            notLookedInto(pid);
        return nullptr;  // gone, or not ours to look into
    }
    alignas(dirent64) char buffer[8192];
    bool asked = false;
    for (std::size_t want = 512;; want = sizeof buffer) {
        const ssize_t n = ::getdents64(fds, buffer, want);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] == '.')
                continue;
            table->starts.push_back(static_cast<std::uint32_t>(table->names.size()));
            table->names.insert(table->names.end(), entry->d_name, entry->d_name + std::strlen(entry->d_name) + 1);
        }
        if (!asked && !table->starts.empty()) {
            asked = true;
            lookAt(*table, 0, 1);
            if (table->refused) {
                notLookedInto(pid);
                return nullptr;
            }
        }
        // The kernel stops filling the buffer only where the next name
        // does not fit, so one with room to spare held the last of them.
        if (want == sizeof buffer && n + 1024 <= ssize_t(sizeof buffer))
            break;
    }
    return table;
}

// Every descriptor of table but the first (looked at already), those past
// the first part shared out where there are many.
void ProcessScan::scanTable(const std::shared_ptr<Table> &table, WorkQueue &queue)
{
    const std::size_t count = table->starts.size();
    std::size_t mine = count;
    if (count > kShareFrom && g_shortcuts.share) {
        std::vector<std::function<void()>> parts;
        for (std::size_t at = kPart; at < count; at += kPart)
            parts.push_back([this, table, at, count] { lookAt(*table, at, std::min(at + kPart, count)); });
        queue.share(std::move(parts));
        mine = kPart;
    }
    lookAt(*table, std::min<std::size_t>(1, count), mine);
}

// The threads of a process that have a table of their own: one that has
// left the process's (unshare(CLONE_FILES)), and any where the first
// thread has ended (pthread_exit) and its table with it.
void ProcessScan::scanThreads(int proc, const Process &process, WorkQueue &queue)
{
    char name[64];
    std::snprintf(name, sizeof name, "%ld/task", process.pid);
    struct statx tasks {};
    if (::statx(proc, name, AT_STATX_DONT_SYNC, STATX_NLINK, &tasks) != 0 || tasks.stx_nlink <= 3)
        return;  // one thread: "." and ".." and its own
    DIR *dir = nullptr;
    if (const int fd = ::openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0 && !(dir = ::fdopendir(fd)))
        ::close(fd);
    if (!dir)
        return;
    std::vector<long> tids;
    try {
        while (const dirent *entry = ::readdir(dir))
            if (const long tid = std::strtol(entry->d_name, nullptr, 10); tid > 0 && tid != process.pid)
                tids.push_back(tid);
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    std::vector<long> own;  // the first thread of each table other than the process's
    for (const long tid : tids) {
        if (sameTable(process.pid, tid) ||
            std::any_of(own.begin(), own.end(), [tid](long other) { return sameTable(other, tid); }))
            continue;
        own.push_back(tid);
        std::snprintf(name, sizeof name, "%ld/task/%ld/fd", process.pid, tid);
        if (const std::shared_ptr<Table> table = readTable(proc, name, process.pid))
            scanTable(table, queue);
    }
}

void ProcessScan::scan(int proc, const Process &process, WorkQueue &queue)
{
    if (passOver(proc, process))
        return;
    char name[32];
    std::snprintf(name, sizeof name, "%ld/fd", process.pid);
    // Where the kernel gives the number of open descriptors as the
    // folder's size, one with none (a kernel thread) needs no more. The
    // folder belongs to the user the process runs as; a process without
    // privileges may open only its own user's, so another's is passed to
    // its command line at once.
    struct statx folder {};
    const bool stated = (m_sizeIsCount || m_ownUserOnly) &&
                        ::statx(proc, name, AT_STATX_DONT_SYNC, STATX_SIZE | STATX_UID, &folder) == 0;
    const bool none = m_sizeIsCount && stated && (folder.stx_mask & STATX_SIZE) && folder.stx_size == 0;
    if (!none && m_ownUserOnly && stated && (folder.stx_mask & STATX_UID) && folder.stx_uid != m_user) {
        notLookedInto(process.pid);
        return;
    }
    const std::shared_ptr<Table> table = none ? nullptr : readTable(proc, name, process.pid);
    if (!none && !table)
        return;
    if (none || table->starts.empty())
        learn(&Idle::empty, process);
    else
        scanTable(table, queue);
    scanThreads(proc, process, queue);
}

ScanResult ProcessScan::result()
{
    ScanResult r;
    for (const std::atomic<long> &f : m_found)
        r.holders.push_back(f.load());
    for (const std::atomic<long> &n : m_named)
        r.named.push_back(n.load());
    r.unchecked = m_unchecked.load();
    r.blind = m_blind.load();
    r.learnt = std::move(m_learnt);
    return r;
}

}  // namespace

void setScanShortcuts(const ScanShortcuts &shortcuts) { g_shortcuts = shortcuts; }

std::vector<dev_t> consoleDevices()
{
    bool blind = false;
    std::vector<dev_t> devices;
    const std::string active = readSmallFile(AT_FDCWD, "/sys/class/tty/console/active", 256, blind);
    std::size_t at = 0;
    while (at < active.size()) {
        const std::size_t end = std::min(active.find_first_of(" \n", at), active.size());
        const std::string name = active.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
            continue;
        const std::string number = readSmallFile(AT_FDCWD, ("/sys/class/tty/" + name + "/dev").c_str(), 32, blind);
        unsigned major = 0, minor = 0;
        if (std::sscanf(number.c_str(), "%u:%u", &major, &minor) == 2)
            devices.push_back(makedev(major, minor));
    }
    return devices;
}

// Spread over threads where there are enough processes to share (below a
// few hundred, threads cost more than they share) or one with enough
// descriptors; the first holder found of each device is kept.
ScanResult scanProcesses(const std::vector<Process> &processes, const std::vector<dev_t> &devices,
                         const std::vector<dev_t> &consoles, const std::vector<Target> &targets, const Idle &before)
{
    ProcessScan scan(devices, consoles, targets, before);
    const OwnedFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) {
        ScanResult r = scan.result();
        r.blind = true;
        return r;
    }
    WorkQueue queue(
        processes.size(), [&](std::size_t i, WorkQueue &q) { scan.scan(proc.get(), processes[i], q); },
        std::max(1u, g_shortcuts.threads));
    queue.run(processes.size() >= 256);
    return scan.result();
}

}  // namespace rfdll
