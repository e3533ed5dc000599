#include "holders_watch.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace rfdll {
namespace {

constexpr std::size_t kMaxNodes = 64;
// An open and a close; and what replaces or changes the node (an event of
// this process's own included).
constexpr std::uint64_t kWatched = FAN_OPEN | FAN_CLOSE | FAN_ATTRIB | FAN_DELETE_SELF | FAN_MOVE_SELF;

}  // namespace

FreeNodeWatch &FreeNodeWatch::instance()
{
    static FreeNodeWatch *watch = new FreeNodeWatch;  // never destroyed: looks may run while the process ends
    return *watch;
}

void FreeNodeWatch::reset()
{
    if (m_notify >= 0)
        ::close(m_notify);
    if (m_mounts >= 0)
        ::close(m_mounts);
    m_notify = m_mounts = -1;
    m_unavailable = false;
    m_ownOpen = 0;
    m_unchecked = 0;
    m_nodes.clear();
    m_processes.clear();
    m_idle = {};
    ++m_generation;
}

// A forked child shares the parent's queue of events: it makes its own
// rather than take events that the parent needs to see.
bool FreeNodeWatch::ready()
{
    if (m_owner != ::getpid()) {
        reset();
        m_owner = ::getpid();
    }
    if (m_notify < 0 && !m_unavailable) {
        m_notify = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        m_mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (m_notify < 0 || m_mounts < 0) {
            reset();
            m_unavailable = true;
        }
    }
    return m_notify >= 0;
}

void FreeNodeWatch::readEvents()
{
    bool opened = false;
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_notify, buffer, sizeof buffer);
        if (n <= 0) {
            opened |= n < 0 && errno != EAGAIN && errno != EINTR;
            break;
        }
        const auto *event = reinterpret_cast<const fanotify_event_metadata *>(buffer);
        for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            // An overflow, a removal, another's open or close.
            const bool own = event->pid == ::getpid() && !(event->mask & ~(FAN_OPEN | FAN_CLOSE));
            opened |= !own;
            if (own)
                m_ownOpen += ((event->mask & FAN_OPEN) != 0) - ((event->mask & FAN_CLOSE) != 0);
        }
    }
    // A mount added or removed in this process's view.
    pollfd p{m_mounts, POLLPRI, 0};
    opened |= ::poll(&p, 1, 0) != 0;
    if (opened) {
        ++m_generation;
        for (Node &node : m_nodes)
            node.free = false;
    }
}

// Whether the node at path carries this process's mark: taking one event
// off the mark fails on a node without it, and the event is put back.
bool FreeNodeWatch::stillMarked(const std::string &path)
{
    if (::fanotify_mark(m_notify, FAN_MARK_REMOVE, FAN_ATTRIB, AT_FDCWD, path.c_str()) != 0)
        return false;
    ::fanotify_mark(m_notify, FAN_MARK_ADD, FAN_ATTRIB, AT_FDCWD, path.c_str());
    return true;
}

FreeNodeWatch::Node *FreeNodeWatch::find(const Target &t)
{
    for (Node &node : m_nodes)
        if (node.dev == t.dev && node.ino == t.ino && node.rdev == t.rdev)
            return &node;
    return nullptr;
}

// A node may have the number of one marked before (a pseudo-terminal's is
// its index; some file systems give numbers again): stale, that one.
void FreeNodeWatch::markNew(const Target &t, Node *stale)
{
    if (stale)
        m_nodes.erase(m_nodes.begin() + (stale - m_nodes.data()));
    if (m_nodes.size() < kMaxNodes &&
        ::fanotify_mark(m_notify, FAN_MARK_ADD, kWatched, AT_FDCWD, t.real.c_str()) == 0) {
        // A node put at the path since its stat is not the one marked.
        const Target again = targetOf(t.real);
        if (again.dev == t.dev && again.ino == t.ino)
            m_nodes.push_back({t.dev, t.ino, t.rdev});
    }
}

std::vector<bool> FreeNodeWatch::look(const std::vector<Target> &targets, std::vector<unsigned> &generations)
{
    std::lock_guard guard(m_lock);
    std::vector<bool> free(targets.size());
    generations.assign(targets.size(), 0);
    if (!ready())
        return free;
    readEvents();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target &t = targets[i];
        if (!t.isDevice)
            continue;
        generations[i] = m_generation;
        Node *node = find(t);
        // It is the marked one only where the mark is found on it.
        if (node && stillMarked(t.real))
            free[i] = node->free && m_ownOpen <= 0;
        else
            markNew(t, node);
    }
    return free;
}

void FreeNodeWatch::settle(const std::vector<Target> &targets, const std::vector<unsigned> &generations,
                           const std::vector<bool> &free, std::vector<Process> processes,
                           const std::vector<Process> &scanned, Idle learnt, std::size_t unchecked)
{
    std::lock_guard guard(m_lock);
    if (m_notify < 0 || m_owner != ::getpid())
        return;
    readEvents();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (Node *node = find(targets[i]))
            node->free = free[i] && generations[i] == m_generation;
    }
    m_ownOpen = 0;
    m_unchecked = unchecked;
    m_processes = std::move(processes);
    // Of the processes there now: the kernel threads known, and those found
    // empty by this scan, or by an earlier one where this did not look.
    const auto in = [](const std::vector<Process> &list, const Process &p) {
        return std::binary_search(list.begin(), list.end(), p);
    };
    std::erase_if(m_idle.empty, [&](const Process &p) { return in(scanned, p); });
    for (auto list : {&Idle::kernel, &Idle::empty}) {
        std::vector<Process> &all = m_idle.*list;
        all.insert(all.end(), (learnt.*list).begin(), (learnt.*list).end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        std::erase_if(all, [&](const Process &p) { return !in(m_processes, p); });
    }
}

std::size_t FreeNodeWatch::unchecked()
{
    std::lock_guard guard(m_lock);
    return m_owner == ::getpid() ? m_unchecked : 0;
}

Idle FreeNodeWatch::idle()
{
    std::lock_guard guard(m_lock);
    if (m_owner != ::getpid())
        return {};
    return m_idle;
}

std::vector<Process> FreeNodeWatch::startedSince(const std::vector<Process> &now)
{
    std::lock_guard guard(m_lock);
    std::vector<Process> started;
    std::set_difference(now.begin(), now.end(), m_processes.begin(), m_processes.end(), std::back_inserter(started));
    return started;
}

}  // namespace rfdll
