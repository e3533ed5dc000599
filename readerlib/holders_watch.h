// The watch on the device nodes that a look found free, so that a later
// look of the same process need not pass over every process again.
//
// A look that had to scan leaves a mark (fanotify, an inode mark for
// FAN_OPEN and FAN_CLOSE) on each device node it looked at. The kernel then
// reports every open of that node, by any path that reaches the same node
// (links, bind mounts, another mount of the same devtmpfs), with the
// opener's PID, which even an unprivileged listener is given where the
// opener is itself. So a later look takes a node as still free without a
// scan while:
// - the last scan found it free, and since then only this process has
//   opened it (no other event at all, no lost events);
// - every file this process has opened on a watched node since that scan
//   has been closed again (a descriptor passed to another process over a
//   Unix socket makes no open event there: while one of ours is still open,
//   the next look scans);
// - the node at the path carries the mark (not a new node with an old one's
//   number, as a new pseudo-terminal has);
// - no mount was added or removed in this process's view;
// and it still looks into every process started since the last scan (one of
// a build root or a container may have a node of its own for the device).
// What this cannot see: a process that was already running at the last scan
// and opens the device later through a second node of its own (made with
// mknod, which takes root); and a file this process had open already at
// that scan and passes on after it. Where fanotify is not to be had (before
// Linux 5.13, a file system that gives no file handles, a sandbox), every
// look scans.
#ifndef RFDLL_HOLDERS_WATCH_H
#define RFDLL_HOLDERS_WATCH_H

#include "holders_proc.h"
#include "holders_scan.h"

#include <mutex>
#include <vector>

namespace rfdll {

class FreeNodeWatch {
public:
    // The one watch of this process (a forked child starts one of its own).
    static FreeNodeWatch &instance();

    // For each target: known to be free (as of the last scan, and no open
    // by another process since). Marks the nodes not yet marked.
    std::vector<bool> look(const std::vector<Target> &targets, std::vector<unsigned> &generations);
    // What the look found, with processes, the processes it covered: the
    // nodes found free stay so while nothing happens to them, unless
    // something did since look().
    void settle(const std::vector<Target> &targets, const std::vector<unsigned> &generations,
                const std::vector<bool> &free, std::vector<Process> processes, const std::vector<Process> &scanned,
                Idle learnt, std::size_t unchecked);
    // How many processes the scans that this knowledge rests on could not
    // look into.
    std::size_t unchecked();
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
    void markNew(const Target &t, Node *stale);

    std::mutex m_lock;
    pid_t m_owner = 0;
    int m_notify = -1;
    int m_mounts = -1;
    bool m_unavailable = false;
    unsigned m_generation = 0;  // goes up whenever free nodes may have been opened
    std::size_t m_unchecked = 0;
    long m_ownOpen = 0;  // files this process opened on the nodes since the last scan, not closed since
    std::vector<Node> m_nodes;
    std::vector<Process> m_processes;  // at the last complete scan, sorted
    Idle m_idle;
};

}  // namespace rfdll

#endif  // RFDLL_HOLDERS_WATCH_H
