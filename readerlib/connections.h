// The table of open connections behind the five functions (exports.cpp):
// each handle's link, the state of its reader, and the locks that keep the
// calls on one connection apart.
#ifndef RFDLL_CONNECTIONS_H
#define RFDLL_CONNECTIONS_H

#include "link.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rfdll {

struct Connection {
    enum class State { Open, Lost, Closed };

    Connection(std::int32_t handle_, std::string device_, std::string path_, std::unique_ptr<Link> link_)
        : handle(handle_), device(std::move(device_)), path(std::move(path_)), link(std::move(link_))
    {}
    const std::int32_t handle;
    // checkDevice() id of its path; for a USB reader, the name it was opened
    // by. Changed (with io and the table's lock held) when the reader is
    // taken back on another node.
    std::string device;
    std::string path;  // for the trace
    // Held for every call on this connection, so that calls on one
    // connection are carried out one at a time; calls on different
    // connections never wait for each other. Guards link and state.
    std::mutex io;
    std::unique_ptr<Link> link;
    // Lost: the reader has gone, and the link has let it go; the handle
    // stays until closecomm, and a command on it looks for the reader again.
    // Closed: closecomm has let it go. Changed with io held; a take-back on
    // another connection reads it without.
    std::atomic<State> state = State::Open;
    // Set by closecomm before it waits for io: from then on the handle takes
    // no calls and is handed out by no connect, and a connect that finds the
    // port waits (on closedSignal) for the close to end instead of taking
    // the port for held.
    std::atomic<bool> closing = false;
    std::condition_variable closedSignal;  // with io: state has become Closed
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The connection in the table with handle, or none.
ConnectionPtr find(std::int32_t handle);
// Every connection to device: one live one at most, and any whose reader
// has gone but whose handle is not closed yet.
std::vector<ConnectionPtr> findDevice(const std::string &device);
// A new connection in the table. Handles count up and are not reused while
// the library is loaded, so a stale handle never reaches a later connection.
ConnectionPtr addConnection(std::string device, std::string path, std::unique_ptr<Link> link);
void removeConnection(std::int32_t handle);
// c's reader taken back on another node: device is its id now. Needs c.io.
void moveConnection(Connection &c, std::string device);

}  // namespace rfdll

#endif  // RFDLL_CONNECTIONS_H
