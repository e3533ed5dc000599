#include "holders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace rfdll {
namespace {

struct Target {
    std::string real;  // the path with every link resolved
    bool isDevice = false;
    dev_t rdev = 0;  // the device
    dev_t dev = 0;   // and the node it was reached by
    ino_t ino = 0;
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
    if (t.isDevice) {
        t.rdev = st.st_rdev;
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    }
    return t;
}

bool outOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

std::string readSmallFile(int dir, const char *name, std::size_t max, bool &blind)
{
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        blind |= outOfDescriptors();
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
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || (stat[end + 2] != 'Z' && stat[end + 2] != 'X');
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

// A lock file that names this process is its own (a host that locks the
// port by the same convention before it connects), not another program's.
std::optional<Holder> lockHolder(const std::string &path, const Target &t, int lockDir, bool &blind)
{
    if (lockDir < 0)
        return std::nullopt;
    for (const std::string &name : lockNames(path, t)) {
        const long pid = lockFilePid(readSmallFile(lockDir, name.c_str(), 64, blind));
        if (pid != ::getpid() && isAlive(pid))
            return Holder{pid, programOf(pid), name, {}};
    }
    return std::nullopt;
}

// ---- The scan of every other process's descriptors

// A process: its PID and the inode number /proc gave its folder, which a
// later process with the same PID does not share.
struct Process {
    long pid;
    ino_t ino;
    bool operator<(const Process &o) const { return pid < o.pid || (pid == o.pid && ino < o.ino); }
    bool operator==(const Process &o) const = default;
};

// The processes in /proc but this one; blind when /proc cannot be read.
std::vector<Process> listProcesses(bool &blind)
{
    std::vector<Process> all;
    DIR *proc = ::opendir("/proc");
    if (!proc) {
        blind = true;
        return all;
    }
    const long self = ::getpid();
    while (const dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (!*end && pid != self)
            all.push_back({pid, entry->d_ino});
    }
    ::closedir(proc);
    std::sort(all.begin(), all.end());
    return all;
}

// /dev/console: another name for the terminals the kernel writes its
// console to, so a process that has it open has those open.
const dev_t kConsole = makedev(5, 1);

// The devices of the terminals that are the system's console now (such as
// ttyS0 for a machine whose console is its serial port), from sysfs.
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

// What earlier scans of this process learnt of the processes that hold no
// descriptors, each list sorted:
// - kernel: kernel threads, which never hold a descriptor of a user's
//   (they share one empty table, and never become programs: a helper the
//   kernel starts a program in is not one), so they are passed over;
// - empty: the others found with no descriptor, of which a later scan asks
//   first whether they are kernel threads (most are), which costs one read.
struct Idle {
    std::vector<Process> kernel;
    std::vector<Process> empty;
};

struct Scan {
    const std::vector<dev_t> &devices;     // what is looked for
    std::vector<bool> console;             // for each, whether /dev/console reaches it
    std::vector<std::atomic<long>> found;  // by whom, 0 for nobody yet
    std::atomic<std::size_t> next{0};      // the next process to look into
    std::atomic<bool> blind{false};
    const Idle &before;
    bool sizeIsCount = false;  // an fd folder's size is its number of descriptors
    std::mutex lock;           // guards now
    Idle now;                  // what this scan learnt

    Scan(const std::vector<dev_t> &d, const std::vector<dev_t> &consoles, const Idle &idle)
        : devices(d), console(d.size()), found(d.size()), before(idle)
    {
        for (std::size_t i = 0; i < d.size(); ++i)
            console[i] = std::find(consoles.begin(), consoles.end(), d[i]) != consoles.end();
    }
    void learn(std::vector<Process> Idle::*list, const Process &p)
    {
        const std::lock_guard guard(lock);
        (now.*list).push_back(p);
    }
};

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

// One process's descriptors, as its fd folder names them. The folder stays
// open while any of them is still to be looked at.
struct Table {
    long pid = 0;
    int fds = -1;                       // /proc/<pid>/fd
    std::vector<char> names;            // each ends in '\0'
    std::vector<std::uint32_t> starts;  // where each begins
    std::atomic<bool> refused{false};   // its descriptors are not ours to look at
    Table() = default;
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    ~Table()
    {
        if (fds >= 0)
            ::close(fds);
    }
};

// Some of a table's descriptors, for whichever thread is free.
struct Share {
    std::shared_ptr<Table> table;
    std::size_t begin, end;
};

// Past this many descriptors, a process's are shared out in parts of
// kPart, so that one process with thousands does not keep one thread busy
// while the others wait.
constexpr std::size_t kShareFrom = 128;
constexpr std::size_t kPart = 64;

// The descriptors [begin, end) of table. The device number is read with
// statx() of /proc/<pid>/fd/<n>, which reaches the open file itself,
// whatever path (a link, a bind mount, another node of the same device) it
// was opened by; nothing is opened, and a network file system answers from
// what it has. Whether another process's open files may be looked at is
// decided for the process as a whole (the rules of ptrace), so once that is
// refused (readlink() is refused too, where a security module that refuses
// the stat of one file would let it through) the rest of its descriptors
// are left, as are those of a process whose folder cannot be opened.
void lookAt(Scan &scan, Table &table, std::size_t begin, std::size_t end)
{
    for (std::size_t k = begin; k < end && !table.refused.load(std::memory_order_relaxed); ++k) {
        const char *name = table.names.data() + table.starts[k];
        struct statx sx {};
        if (::statx(table.fds, name, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
            char ignored;
            if ((errno == EACCES || errno == EPERM) && ::readlinkat(table.fds, name, &ignored, 1) < 0 &&
                (errno == EACCES || errno == EPERM))
                table.refused = true;
            continue;
        }
        if (!S_ISCHR(sx.stx_mode))
            continue;
        const dev_t device = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        for (std::size_t i = 0; i < scan.devices.size(); ++i) {
            long nobody = 0;
            if (scan.devices[i] == device || (device == kConsole && scan.console[i]))
                scan.found[i].compare_exchange_strong(nobody, table.pid);
        }
    }
}

// Every descriptor of one process, or the part of them that share() does
// not give to other threads.
void scanProcess(Scan &scan, int proc, const Process &process,
                 const std::function<void(std::shared_ptr<Table>, std::size_t from)> &share)
{
    const auto in = [&process](const std::vector<Process> &list) {
        return std::binary_search(list.begin(), list.end(), process);
    };
    if (in(scan.before.kernel))
        return;
    if (in(scan.before.empty) && isKernelThread(proc, process.pid)) {
        scan.learn(&Idle::kernel, process);
        return;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%ld/fd", process.pid);
    // Where the kernel gives the number of open descriptors as the
    // folder's size, one with none (a kernel thread) needs no more.
    struct statx folder {};
    if (scan.sizeIsCount && ::statx(proc, name, AT_STATX_DONT_SYNC, STATX_SIZE, &folder) == 0 &&
        (folder.stx_mask & STATX_SIZE) && folder.stx_size == 0) {
        scan.learn(&Idle::empty, process);
        return;
    }
    auto table = std::make_shared<Table>();
    table->pid = process.pid;
    table->fds = ::openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (table->fds < 0) {
        if (outOfDescriptors())
            scan.blind = true;
        return;  // gone, a kernel thread's, or not ours to look into
    }
    // A few names first: the first of them tells whether the rest may be
    // looked at, before the others are read.
    alignas(dirent64) char buffer[8192];
    bool asked = false;
    for (std::size_t want = 512;; want = sizeof buffer) {
        const ssize_t n = ::getdents64(table->fds, buffer, want);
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
            lookAt(scan, *table, 0, 1);
            if (table->refused)
                return;
        }
        // The kernel stops filling the buffer only where the next name
        // does not fit, so one with room to spare held the last of them.
        if (want == sizeof buffer && n + 1024 <= ssize_t(sizeof buffer))
            break;
    }
    const std::size_t count = table->starts.size();
    if (count == 0) {
        scan.learn(&Idle::empty, process);
        return;
    }
    std::size_t mine = count;
    if (count > kShareFrom) {
        share(table, kPart);
        mine = kPart;
    }
    lookAt(scan, *table, 1, mine);
}

// Looks into processes for the devices, spread over threads, one per core
// (up to 8), where there are enough processes to share or one with enough
// descriptors; the first holder found of each device is kept. What a thread
// throws (no memory) ends the look once every thread is done, and is thrown
// again to the caller.
std::vector<long> scanProcesses(const std::vector<Process> &processes, const std::vector<dev_t> &devices,
                                const std::vector<dev_t> &consoles, Idle &idle, bool &blind)
{
    Scan scan(devices, consoles, idle);
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        blind = true;
        return std::vector<long>(devices.size());
    }
    // Since Linux 6.2; before, the size is 0 even here, where proc is open.
    struct statx own {};
    scan.sizeIsCount = ::statx(proc, "self/fd", AT_STATX_DONT_SYNC, STATX_SIZE, &own) == 0 &&
                       (own.stx_mask & STATX_SIZE) && own.stx_size > 0;
    std::mutex sharesLock;
    std::vector<Share> shares;
    const auto nextShare = [&]() -> std::optional<Share> {
        const std::lock_guard guard(sharesLock);
        if (shares.empty())
            return std::nullopt;
        Share s = std::move(shares.back());
        shares.pop_back();
        return s;
    };
    std::vector<std::thread> threads;
    const std::thread::id self = std::this_thread::get_id();
    const std::size_t cores = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    std::mutex failedLock;
    std::exception_ptr failed;
    std::function<void()> work;
    const auto startHelpers = [&](std::size_t count) {
        while (threads.size() < count) {
            try {
                threads.emplace_back(work);
            } catch (...) {
                break;  // no thread to spare: the others look at the rest
            }
        }
    };
    // A thread costs about what a part does: one more for every two parts.
    const auto share = [&](std::shared_ptr<Table> table, std::size_t from) {
        std::size_t parts = 0;
        {
            const std::lock_guard guard(sharesLock);
            for (std::size_t at = from; at < table->starts.size(); at += kPart, ++parts)
                shares.push_back({table, at, std::min(at + kPart, table->starts.size())});
        }
        if (std::this_thread::get_id() == self)
            startHelpers(std::min(cores - 1, threads.size() + std::max<std::size_t>(1, parts / 2)));
    };
    // A thread takes parts of shared tables first, then the next process;
    // one that shares a table takes its parts too until none is left, so
    // none waits for a thread that has already ended.
    work = [&] {
        for (;;) {
            try {
                if (const std::optional<Share> s = nextShare()) {
                    lookAt(scan, *s->table, s->begin, s->end);
                    continue;
                }
                const std::size_t i = scan.next.fetch_add(1);
                if (i >= processes.size())
                    return;
                scanProcess(scan, proc, processes[i], share);
            } catch (...) {
                const std::lock_guard guard(failedLock);
                if (!failed)
                    failed = std::current_exception();
                scan.next = processes.size();  // the others stop too
            }
        }
    };
    // Below a few hundred processes, threads cost more than they share.
    if (processes.size() >= 256)
        startHelpers(std::min(cores, processes.size() / 64) - 1);
    work();
    for (std::thread &t : threads)
        t.join();
    shares.clear();
    ::close(proc);
    if (failed)
        std::rethrow_exception(failed);
    blind |= scan.blind.load();
    idle = std::move(scan.now);
    std::vector<long> found(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i)
        found[i] = scan.found[i].load();
    return found;
}

// ---- What this process knows between looks
//
// A look that had to scan leaves a mark (fanotify, an inode mark for
// FAN_OPEN) on each device node it looked at. The kernel then reports every
// open of that node, by any path that reaches the same node (links, bind
// mounts, another mount of the same devtmpfs), with the opener's PID, which
// even an unprivileged listener is given where the opener is itself. So a
// later look takes a node as still free without a scan while:
// - the last scan found it free, and since then only this process has
//   opened it (no other event at all, no lost events);
// - the node at the path carries the mark (not a new node with an old one's
//   number, as a new pseudo-terminal has);
// - no mount was added or removed in this process's view;
// and it still looks into every process started since the last scan (one of
// a build root or a container may have a node of its own for the device).
// What this cannot see: a process that was already running at the last scan
// and opens the device later through a second node of its own (made with
// mknod, which takes root). Where fanotify is not to be had (before Linux
// 5.13, a file system that gives no file handles, a sandbox), every look
// scans.
class Knowledge {
public:
    // For each target: known to be free (as of the last scan, and no open
    // by another process since). Marks the nodes not yet marked.
    std::vector<bool> look(const std::vector<Target> &targets, std::vector<unsigned> &generations);
    // What the look found, with processes, the processes it covered: the
    // nodes found free stay so while nothing happens to them, unless
    // something did since look().
    void settle(const std::vector<Target> &targets, const std::vector<unsigned> &generations,
                const std::vector<bool> &free, std::vector<Process> processes, const std::vector<Process> &scanned,
                Idle learnt);
    // Those of now that were not there at the last scan.
    std::vector<Process> startedSince(const std::vector<Process> &now);
    // What earlier scans found of the processes that hold nothing.
    Idle idle();

private:
    struct Node {
        dev_t dev;
        ino_t ino;
        dev_t rdev;
        bool free = false;
    };
    void reset();
    bool ready();
    void readEvents();
    Node *find(const Target &t);
    bool stillMarked(const std::string &path);

    std::mutex lock_;
    pid_t owner_ = 0;
    int notify_ = -1;
    int mounts_ = -1;
    bool unavailable_ = false;
    unsigned generation_ = 0;  // goes up whenever free nodes may have been opened
    std::vector<Node> nodes_;
    std::vector<Process> processes_;  // at the last complete scan, sorted
    Idle idle_;
};

constexpr std::size_t kMaxNodes = 64;
// An open; and what replaces or changes the node (an event of this
// process's own included).
constexpr std::uint64_t kWatched = FAN_OPEN | FAN_ATTRIB | FAN_DELETE_SELF | FAN_MOVE_SELF;

void Knowledge::reset()
{
    if (notify_ >= 0)
        ::close(notify_);
    if (mounts_ >= 0)
        ::close(mounts_);
    notify_ = mounts_ = -1;
    unavailable_ = false;
    nodes_.clear();
    processes_.clear();
    idle_ = {};
    ++generation_;
}

// A forked child shares the parent's queue of events: it makes its own
// rather than take events that the parent needs to see.
bool Knowledge::ready()
{
    if (owner_ != ::getpid()) {
        reset();
        owner_ = ::getpid();
    }
    if (notify_ < 0 && !unavailable_) {
        notify_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (notify_ < 0 || mounts_ < 0) {
            reset();
            unavailable_ = true;
        }
    }
    return notify_ >= 0;
}

void Knowledge::readEvents()
{
    bool opened = false;
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(notify_, buffer, sizeof buffer);
        if (n <= 0) {
            opened |= n < 0 && errno != EAGAIN && errno != EINTR;
            break;
        }
        const auto *event = reinterpret_cast<const fanotify_event_metadata *>(buffer);
        for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left))
            opened |= event->mask != FAN_OPEN || event->pid != ::getpid();  // an overflow, a removal, another's open
    }
    // A mount added or removed in this process's view.
    pollfd p{mounts_, POLLPRI, 0};
    opened |= ::poll(&p, 1, 0) != 0;
    if (opened) {
        ++generation_;
        for (Node &node : nodes_)
            node.free = false;
    }
}

// Whether the node at path carries this process's mark: taking one event
// off the mark fails on a node without it, and the event is put back.
bool Knowledge::stillMarked(const std::string &path)
{
    if (::fanotify_mark(notify_, FAN_MARK_REMOVE, FAN_ATTRIB, AT_FDCWD, path.c_str()) != 0)
        return false;
    ::fanotify_mark(notify_, FAN_MARK_ADD, FAN_ATTRIB, AT_FDCWD, path.c_str());
    return true;
}

Knowledge::Node *Knowledge::find(const Target &t)
{
    for (Node &node : nodes_)
        if (node.dev == t.dev && node.ino == t.ino && node.rdev == t.rdev)
            return &node;
    return nullptr;
}

std::vector<bool> Knowledge::look(const std::vector<Target> &targets, std::vector<unsigned> &generations)
{
    std::lock_guard guard(lock_);
    std::vector<bool> free(targets.size());
    generations.assign(targets.size(), 0);
    if (!ready())
        return free;
    readEvents();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target &t = targets[i];
        if (!t.isDevice)
            continue;
        generations[i] = generation_;
        Node *node = find(t);
        // A node may have the number of one marked before (a
        // pseudo-terminal's is its index; some file systems give numbers
        // again): it is the marked one only where the mark is found on it.
        if (node && stillMarked(t.real)) {
            free[i] = node->free;
            continue;
        }
        if (node)
            nodes_.erase(nodes_.begin() + (node - nodes_.data()));
        if (nodes_.size() < kMaxNodes &&
            ::fanotify_mark(notify_, FAN_MARK_ADD, kWatched, AT_FDCWD, t.real.c_str()) == 0) {
            // A node put at the path since its stat is not the one marked.
            const Target again = targetOf(t.real);
            if (again.dev == t.dev && again.ino == t.ino)
                nodes_.push_back({t.dev, t.ino, t.rdev});
        }
    }
    return free;
}

void Knowledge::settle(const std::vector<Target> &targets, const std::vector<unsigned> &generations,
                       const std::vector<bool> &free, std::vector<Process> processes,
                       const std::vector<Process> &scanned, Idle learnt)
{
    std::lock_guard guard(lock_);
    if (notify_ < 0 || owner_ != ::getpid())
        return;
    readEvents();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (Node *node = find(targets[i]))
            node->free = free[i] && generations[i] == generation_;
    }
    processes_ = std::move(processes);
    // Of the processes there now: the kernel threads known, and those found
    // empty by this scan, or by an earlier one where this did not look.
    const auto in = [](const std::vector<Process> &list, const Process &p) {
        return std::binary_search(list.begin(), list.end(), p);
    };
    std::erase_if(idle_.empty, [&](const Process &p) { return in(scanned, p); });
    for (auto list : {&Idle::kernel, &Idle::empty}) {
        std::vector<Process> &all = idle_.*list;
        all.insert(all.end(), (learnt.*list).begin(), (learnt.*list).end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        std::erase_if(all, [&](const Process &p) { return !in(processes_, p); });
    }
}

Idle Knowledge::idle()
{
    std::lock_guard guard(lock_);
    if (owner_ != ::getpid())
        return {};
    return idle_;
}

std::vector<Process> Knowledge::startedSince(const std::vector<Process> &now)
{
    std::lock_guard guard(lock_);
    std::vector<Process> started;
    std::set_difference(now.begin(), now.end(), processes_.begin(), processes_.end(), std::back_inserter(started));
    return started;
}

Knowledge &knowledge()
{
    static Knowledge *k = new Knowledge;  // never destroyed: looks may run while the process ends
    return *k;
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

std::vector<std::optional<Holder>> findHolders(const std::vector<std::string> &paths, const std::string &lockDir)
{
    std::vector<std::optional<Holder>> found(paths.size());
    std::vector<Target> targets;
    targets.reserve(paths.size());
    for (const std::string &path : paths)
        targets.push_back(targetOf(path));

    // The exact, cheap look first: the lock files.
    bool blind = false;
    const int locks = ::open(lockDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    blind |= locks < 0 && outOfDescriptors();
    for (std::size_t i = 0; i < paths.size(); ++i)
        found[i] = lockHolder(paths[i], targets[i], locks, blind);
    if (locks >= 0)
        ::close(locks);

    // Then, for the devices still free, what this process knows since its
    // last scan; a scan of every other process for the rest.
    Knowledge &known = knowledge();
    std::vector<unsigned> generations;
    const std::vector<bool> knownFree = known.look(targets, generations);
    std::vector<dev_t> devices;   // to look for
    std::vector<std::size_t> of;  // the target of each
    // What opens /dev/console opens no node of the console's own, so for a
    // port that is the console now only a scan can tell.
    const std::vector<dev_t> consoles = consoleDevices();
    bool allKnown = true;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (found[i] || !targets[i].isDevice)
            continue;
        allKnown &= knownFree[i] && std::find(consoles.begin(), consoles.end(), targets[i].rdev) == consoles.end();
        if (std::find(devices.begin(), devices.end(), targets[i].rdev) == devices.end())
            devices.push_back(targets[i].rdev);
        of.push_back(i);
    }
    if (!devices.empty()) {
        // With every device known free, only the processes started since
        // the last scan are looked into.
        const std::vector<Process> processes = listProcesses(blind);
        Idle idle = known.idle();
        const std::vector<Process> scanned = allKnown ? known.startedSince(processes) : processes;
        const std::vector<long> holders = scanProcesses(scanned, devices, consoles, idle, blind);
        std::vector<bool> free(paths.size());
        for (const std::size_t i : of) {
            const auto d = std::find(devices.begin(), devices.end(), targets[i].rdev) - devices.begin();
            if (const long pid = holders[static_cast<std::size_t>(d)])
                found[i] = Holder{pid, programOf(pid), {}, {}};
            else if (blind)
                found[i] = Holder{0, {}, {}, "cannot be checked for holders: too many open files"};
            else
                free[i] = true;
        }
        if (!blind)
            known.settle(targets, generations, free, processes, scanned, std::move(idle));
    }
    return found;
}

}  // namespace rfdll
