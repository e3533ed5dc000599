// The hang-up watch (hangwatch.h) on Linux: one thread in poll() on the
// watched lines and an eventfd, with no timeout while nothing is busy.
#include "hangwatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace rfdll {
namespace {

// A line whose connection was busy (a call held it) is asked again after
// this long: only while such a call runs does the thread wake on its own.
constexpr auto kBusyRetry = std::chrono::milliseconds(20);
// How long the process's end waits for the thread to stop (it may be
// letting a line go just then); then the end goes on without it.
constexpr auto kStopWait = std::chrono::seconds(2);

struct Entry {
    std::shared_ptr<std::function<HangUp()>> tell;  // shared: the thread calls it without the lock
    pid_t owner = 0;    // the process that watches it; a forked child's copy is its parent's
    bool busy = false;  // left out of the set until retryAt
    Clock::time_point retryAt;
    bool told = false;  // handled: left out of the set until forgotten
};

struct Watcher {
    std::mutex lock;
    // The thread has built its set afresh (seen caught up with changes),
    // or has stopped.
    std::condition_variable rebuilt;
    std::map<int, Entry> lines;
    std::uint64_t changes = 0;  // lines taken out of the set that may be in the thread's poll()
    std::uint64_t seen = 0;     // changes the thread's current set has left out
    int wake = -1;              // eventfd: the set has changed, or stop
    bool running = false;
    bool stopping = false;  // the process is ending: no thread is started again
    pthread_t thread{};
    pid_t owner = 0;  // the process the thread runs in
};

// Never destroyed: another thread may be in a call while the process ends.
Watcher &watcher()
{
    static Watcher *const w = new Watcher;
    return *w;
}

bool runningHere(const Watcher &w) { return w.running && w.owner == ::getpid(); }

void wakeUp(const Watcher &w)
{
    const std::uint64_t one = 1;
    // EAGAIN: the counter is full, and the thread is woken anyway.
    while (::write(w.wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void *watch(void *)
{
    Watcher &w = watcher();
    const pid_t self = ::getpid();
    std::vector<pollfd> fds;
    std::unique_lock lock(w.lock);
    while (!w.stopping) {
        // The set afresh: no line forgotten before this is in it.
        w.seen = w.changes;
        w.rebuilt.notify_all();
        fds.clear();
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        try {
            fds.push_back({w.wake, POLLIN, 0});
            for (auto &[fd, e] : w.lines) {
                if (e.owner != self || e.told)
                    continue;
                if (e.busy && now < e.retryAt) {
                    const int left = remainingMs(e.retryAt);
                    timeout = timeout < 0 ? left : std::min(timeout, left);
                    continue;
                }
                e.busy = false;
                fds.push_back({fd, 0, 0});  // no events asked: a hang-up is always told
            }
        } catch (const std::bad_alloc &) {
            timeout = static_cast<int>(kBusyRetry.count());  // try again soon, with what fits
        }
        lock.unlock();
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            ::poll(nullptr, 0, static_cast<int>(kBusyRetry.count()));  // no memory for poll() now
        if (n > 0 && (fds[0].revents & POLLNVAL)) {
            // The wake-up descriptor closed behind our back (a program that
            // closes descriptors it does not own): poll() would return at
            // once for ever. A new one, or a pause where there is none.
            lock.lock();
            if (w.wake == fds[0].fd)
                w.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            const bool none = w.wake < 0;
            lock.unlock();
            if (none)
                ::poll(nullptr, 0, static_cast<int>(kBusyRetry.count()));
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            while (::read(w.wake, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        for (std::size_t i = 1; n > 0 && i < fds.size(); ++i) {
            const short revents = fds[i].revents;
            if (!(revents & (POLLHUP | POLLERR | POLLNVAL)))
                continue;
            const int fd = fds[i].fd;
            std::shared_ptr<std::function<HangUp()>> tell;
            lock.lock();
            if (const auto it = w.lines.find(fd); it != w.lines.end()) {
                // A descriptor closed behind our back (POLLNVAL) is no line
                // to let go of any more: only left out.
                if (revents & POLLNVAL)
                    it->second.told = true;
                else
                    tell = it->second.tell;
            }
            lock.unlock();
            if (!tell)
                continue;
            HangUp result = HangUp::Busy;
            try {
                result = (*tell)();
            } catch (...) {  // no memory: asked again later
            }
            // The line may have been let go (and forgotten) meanwhile.
            lock.lock();
            if (const auto it = w.lines.find(fd); it != w.lines.end() && it->second.tell == tell) {
                if (result == HangUp::Busy) {
                    it->second.busy = true;
                    it->second.retryAt = Clock::now() + kBusyRetry;
                } else {
                    it->second.told = true;
                }
            }
            lock.unlock();
        }
        lock.lock();
    }
    w.running = false;
    w.rebuilt.notify_all();
    return nullptr;
}

// At the process's end (exit(), or the library unloaded): the thread stops
// before the lines are let go, and before the library's code goes away.
void stopAtExit()
{
    Watcher &w = watcher();
    std::unique_lock lock(w.lock);
    w.stopping = true;
    if (!runningHere(w))
        return;
    wakeUp(w);
    if (!w.rebuilt.wait_for(lock, kStopWait, [&] { return !w.running; }))
        return;  // still letting a line go: the process's end takes it
    lock.unlock();
    ::pthread_join(w.thread, nullptr);
}

// A fork: the data is consistent in the child (the lock is held across it),
// and the child has no thread: its lines are its parent's, the eventfd too.
void beforeFork() { watcher().lock.lock(); }
void afterForkParent() { watcher().lock.unlock(); }
void afterForkChild()
{
    Watcher &w = watcher();
    if (w.wake >= 0)
        ::close(w.wake);
    w.wake = -1;
    w.running = false;
    w.stopping = false;
    // Threads of the parent that waited on it are not in the child.
    new (&w.rebuilt) std::condition_variable;
    w.lock.unlock();
}

// The thread of this process, started if it is not running. Needs w.lock.
bool startHere(Watcher &w)
{
    if (runningHere(w))
        return true;
    if (w.stopping)
        return false;
    static const bool registered =
        ::pthread_atfork(beforeFork, afterForkParent, afterForkChild) == 0 && std::atexit(stopAtExit) == 0;
    if (!registered)
        return false;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return false;
    // No signal of the program's is ever handled on our thread.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    w.wake = wake;
    pthread_t thread;
    const int started = ::pthread_create(&thread, nullptr, watch, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started != 0) {
        ::close(wake);
        w.wake = -1;
        return false;
    }
    ::pthread_setname_np(thread, "rfdll-hangwatch");
    w.thread = thread;
    w.owner = ::getpid();
    w.running = true;
    return true;
}

}  // namespace

bool watchHangUp(Line line, std::function<HangUp()> onHangUp) noexcept
{
    try {
        // The thread first, whatever fails after it: its eventfd is there
        // from the first watched line on, and from then on it stays.
        Watcher &w = watcher();
        const std::lock_guard lock(w.lock);
        if (!startHere(w))
            return false;
        auto tell = std::make_shared<std::function<HangUp()>>(std::move(onHangUp));
        Entry &e = w.lines[static_cast<int>(line)];
        e = Entry{};
        e.tell = std::move(tell);
        e.owner = ::getpid();
        wakeUp(w);
        return true;
    } catch (...) {
        return false;
    }
}

void forgetHangUp(Line line) noexcept
{
    Watcher &w = watcher();
    std::unique_lock lock(w.lock);
    const auto it = w.lines.find(static_cast<int>(line));
    if (it == w.lines.end())
        return;
    const Entry &e = it->second;
    const bool polled = e.owner == ::getpid() && !e.busy && !e.told;
    w.lines.erase(it);
    // The thread itself (letting the line go from onHangUp) is in no poll().
    if (!polled || !runningHere(w) || ::pthread_equal(::pthread_self(), w.thread))
        return;
    const std::uint64_t change = ++w.changes;
    wakeUp(w);
    // Bounded all the same: a thread whose wake-up descriptor was closed
    // behind its back cannot be woken until a line it watches hangs up.
    w.rebuilt.wait_for(lock, kStopWait, [&] { return w.seen >= change || !w.running; });
}

}  // namespace rfdll
