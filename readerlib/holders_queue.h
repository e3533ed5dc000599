// A work queue for the look over every process: the processes in turn,
// and the shares (parts of one process's descriptors) that a process with
// many puts back on it, taken by threads, one per core up to 8.
#ifndef RFDLL_HOLDERS_QUEUE_H
#define RFDLL_HOLDERS_QUEUE_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rfdll {

class WorkQueue {
public:
    using Each = std::function<void(std::size_t item, WorkQueue &queue)>;
    // At most maxThreads threads, this one among them, and one per core.
    WorkQueue(std::size_t items, Each each, std::size_t maxThreads = 8);
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;
    ~WorkQueue();

    // Runs each() for every item, on this thread and on helpers where there
    // are enough items to share, and returns once every item and share is
    // done. What one of them throws (no memory) ends the rest, and is thrown
    // again here.
    void run(bool spread);
    // Parts of one item that any thread may take before the next item; a
    // helper more for every two parts, while there are cores to spare.
    void share(std::vector<std::function<void()>> parts);

private:
    void work();
    bool takeShare();
    void startHelpers(std::size_t count);

    const std::size_t m_items;
    const Each m_each;
    const std::size_t m_cores;
    const std::thread::id m_owner;
    std::atomic<std::size_t> m_next{0};
    std::mutex m_lock;  // guards m_shares, m_failed
    std::vector<std::function<void()>> m_shares;
    std::exception_ptr m_failed;
    std::vector<std::thread> m_threads;  // started by the owner alone
};

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_QUEUE_H
