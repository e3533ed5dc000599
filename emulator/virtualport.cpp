/*
 * Makes a raw pseudo-terminal for a virtual device, watches its terminal side with inotify for
 * opens and closes, and can publish it through a symlink. readPortEvents drains the watch that
 * makeVirtualPort sets up, and removeLinkIfOurs undoes the link only while it still points at the
 * port.
 */
#include "virtualport.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

std::optional<VirtualPort> makeVirtualPort(const std::string &link, speed_t speed, std::string &failed)
{
    VirtualPort port;
    port.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // ptsname_r fails when the name does not fit in this buffer, and that counts as a failure to
    // make the terminal.
    char path[256] = {};
    if (port.master < 0 || grantpt(port.master) != 0 || unlockpt(port.master) != 0 ||
        ptsname_r(port.master, path, sizeof path) != 0) {
        failed = "cannot make a pseudo-terminal";
        return std::nullopt;
    }
    port.path = path;
    // Raw mode for whoever opens the terminal side, set from the master so
    // that we never open that side ourselves. The kernel keeps it from one
    // client to the next for as long as the master is open.
    termios tio{};
    if (tcgetattr(port.master, &tio) != 0) {
        failed = "cannot set up " + port.path;
        return std::nullopt;
    }
    cfmakeraw(&tio);
    // A speed of 0 leaves the terminal's own default speed in place.
    if (speed != 0)
        cfsetspeed(&tio, speed);
    if (tcsetattr(port.master, TCSANOW, &tio) != 0) {
        failed = "cannot set up " + port.path;
        return std::nullopt;
    }
    // If the watch cannot be made, the port is still usable; watch simply stays -1.
    port.watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is on the terminal side's path, not on the master.
    if (port.watch >= 0 && inotify_add_watch(port.watch, path, IN_OPEN | IN_CLOSE) < 0) {
        ::close(port.watch);
        port.watch = -1;
    }
    if (!link.empty() && symlink(path, link.c_str()) != 0) {
        failed = "cannot make the link " + link;
        return std::nullopt;
    }
    return port;
}

bool readPortEvents(int watch, const std::function<void(const std::string &)> &say)
{
    bool opened = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    // The watch is non-blocking, so this loop drains every queued event and stops once read
    // returns nothing.
    while (watch >= 0 && (n = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_OPEN)
                say("port opened");
            if (event->mask & IN_CLOSE)
                say("port closed");
            // On a queue overflow, events have been lost, so an open may have been among them.
            if (event->mask & (IN_OPEN | IN_Q_OVERFLOW))
                opened = true;
            // Each record is the fixed header followed by len bytes of name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opened;
}

void removeLinkIfOurs(const std::string &link, const std::string &target)
{
    char buffer[256];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink does not add a NUL. A result that fills the whole buffer may have been cut short,
    // so it is never treated as a match.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && std::string_view(buffer, std::size_t(n)) == target)
        ::unlink(link.c_str());
}
