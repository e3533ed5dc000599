#include "connections.h"

#include <algorithm>
#include <climits>

namespace rfdll {
namespace {

// The table of open connections; its lock is held only to look up, add or
// remove one, never across I/O. It lives as long as the process (it is never
// destroyed at exit, while another thread may still be in a call).
struct Table {
    std::mutex lock;
    std::vector<ConnectionPtr> connections;
    std::int32_t lastHandle = 0;
};
Table &table()
{
    static Table *const t = new Table;
    return *t;
}

}  // namespace

ConnectionPtr find(std::int32_t handle)
{
    if (handle <= 0)
        return nullptr;
    Table &t = table();
    const std::lock_guard lock(t.lock);
    for (const ConnectionPtr &c : t.connections)
        if (c->handle == handle)
            return c;
    return nullptr;
}

std::vector<ConnectionPtr> findDevice(const std::string &device)
{
    std::vector<ConnectionPtr> found;
    Table &t = table();
    const std::lock_guard lock(t.lock);
    for (const ConnectionPtr &c : t.connections)
        if (c->device == device)
            found.push_back(c);
    return found;
}

ConnectionPtr addConnection(std::string device, std::string path, std::unique_ptr<Link> link)
{
    Table &t = table();
    const std::lock_guard lock(t.lock);
    auto inUse = [&t](std::int32_t h) {
        return std::any_of(t.connections.begin(), t.connections.end(),
                           [h](const ConnectionPtr &c) { return c->handle == h; });
    };
    std::int32_t handle = t.lastHandle;
    do {
        handle = handle == INT32_MAX ? 1 : handle + 1;
    } while (inUse(handle));
    auto c = std::make_shared<Connection>(handle, std::move(device), std::move(path), std::move(link));
    t.connections.push_back(c);
    t.lastHandle = handle;
    return c;
}

void removeConnection(std::int32_t handle)
{
    Table &t = table();
    const std::lock_guard lock(t.lock);
    std::erase_if(t.connections, [handle](const ConnectionPtr &c) { return c->handle == handle; });
}

void moveConnection(Connection &c, std::string device)
{
    Table &t = table();
    const std::lock_guard lock(t.lock);
    c.device = std::move(device);
}

}  // namespace rfdll
