// The port a virtual device plays on: a pseudo-terminal whose master side is
// ours, raw for whoever opens the other side, with an inotify watch that
// tells of each open and close, and a link to it where one is asked for.
#ifndef RFEMU_VIRTUALPORT_H
#define RFEMU_VIRTUALPORT_H

#include <functional>
#include <optional>
#include <string>
#include <termios.h>

struct VirtualPort {
    int master = -1;
    int watch = -1;  // -1 where inotify cannot watch the port
    std::string path;
};

// Makes the port, raw, at speed where that is not 0 (a port's speed before
// the host sets its own), and the link where link is not empty; symlink()
// replaces nothing, so a path that exists, such as the link of another
// virtual device still running, is refused. Nothing where that fails, with
// failed saying what ("cannot make the link L") and errno as it was left.
std::optional<VirtualPort> makeVirtualPort(const std::string &link, speed_t speed, std::string &failed);

// Reads what the watch has, saying "port opened" and "port closed" for each;
// whether a client may have opened the port since the last read.
bool readPortEvents(int watch, const std::function<void(const std::string &)> &say);

// Removes the link at exit, but only while it is still ours: another program
// may have put its own link there since. (Someone could still replace it
// between the check and the unlink; only a lock that every user of the path
// took could close that gap.)
void removeLinkIfOurs(const std::string &link, const std::string &target);

#endif  // RFEMU_VIRTUALPORT_H
