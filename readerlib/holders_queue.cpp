#include "holders_queue.h"

#include <algorithm>

namespace rfdll {

WorkQueue::WorkQueue(std::size_t items, Each each, std::size_t maxThreads)
    : m_items(items), m_each(std::move(each)),
      m_cores(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), maxThreads)),
      m_owner(std::this_thread::get_id())
{}

WorkQueue::~WorkQueue()
{
    for (std::thread &t : m_threads)
        if (t.joinable())
            t.join();
}

void WorkQueue::run(bool spread)
{
    if (spread)
        startHelpers(std::min(m_cores, m_items / 64) - 1);
    work();
    for (std::thread &t : m_threads)
        t.join();
    m_threads.clear();
    m_shares.clear();
    if (m_failed)
        std::rethrow_exception(m_failed);
}

void WorkQueue::startHelpers(std::size_t count)
{
    while (m_threads.size() < count) {
        try {
            m_threads.emplace_back([this] { work(); });
        } catch (...) {
            break;  // no thread to spare: the others take the rest
        }
    }
}

void WorkQueue::share(std::vector<std::function<void()>> parts)
{
    const std::size_t count = parts.size();
    {
        const std::lock_guard guard(m_lock);
        m_shares.insert(m_shares.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    }
    // A thread costs about what a part does: one more for every two parts.
    if (std::this_thread::get_id() == m_owner)
        startHelpers(std::min(m_cores - 1, m_threads.size() + std::max<std::size_t>(1, count / 2)));
}

bool WorkQueue::takeShare()
{
    std::function<void()> part;
    {
        const std::lock_guard guard(m_lock);
        if (m_shares.empty())
            return false;
        part = std::move(m_shares.back());
        m_shares.pop_back();
    }
    part();
    return true;
}

// A thread takes shares first, then the next item; one that shares an item
// takes its parts too until none is left, so none waits for a thread that
// has already ended.
void WorkQueue::work()
{
    for (;;) {
        try {
            if (takeShare())
                continue;
            const std::size_t i = m_next.fetch_add(1);
            if (i >= m_items)
                return;
            m_each(i, *this);
        } catch (...) {
            const std::lock_guard guard(m_lock);
            if (!m_failed)
                m_failed = std::current_exception();
            m_next = m_items;  // the others stop too
        }
    }
}

}  // namespace rfdll
