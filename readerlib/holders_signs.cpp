/*
 * Finds signs of a port's holder that any user can read. namedBy splits a command line at each
 * '\0' and reports every device target an argument names. utmpHolders reads fixed-size utmp
 * records and keeps, for each device target, the first live process other than this one whose
 * login, user or init record names its line. Both match through names().
 */
#include "holders_signs.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

namespace rfdll {
namespace {

// Whether an argument names t: "/dev/ttyS0", "ttyS0", "pts/3", or any of
// them after a '=' (--device=/dev/ttyS0).
bool names(std::string_view arg, const Target &t)
{
    // rfind takes the last '=', so "--a=b=/dev/ttyS0" leaves "/dev/ttyS0".
    if (const std::size_t eq = arg.rfind('='); eq != std::string_view::npos)
        arg.remove_prefix(eq + 1);
    if (arg.empty() || t.real.empty())
        return false;
    if (arg == t.real)
        return true;
    // For "/dev/pts/3", substr(5) is "pts/3", so "pts/3" matches but "3" does not.
    return t.real.starts_with("/dev/") && arg == std::string_view(t.real).substr(5);
}

}  // namespace

std::vector<std::size_t> namedBy(const std::string &commandLine, const std::vector<Target> &targets)
{
    std::vector<std::size_t> named;
    for (std::size_t at = 0; at < commandLine.size();) {
        // A last argument without its '\0' ends at the string's end, and at then passes size.
        const std::size_t end = std::min(commandLine.find('\0', at), commandLine.size());
        const std::string_view arg(commandLine.data() + at, end - at);
        at = end + 1;
        for (std::size_t i = 0; i < targets.size(); ++i)
            if (targets[i].isDevice && names(arg, targets[i]))
                named.push_back(i);
    }
    return named;
}

std::vector<std::optional<Holder>> utmpHolders(const std::vector<Target> &targets, const std::string &utmpFile)
{
    std::vector<std::optional<Holder>> found(targets.size());
    const OwnedFd file(::open(utmpFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return found;
    const long self = ::getpid();
    utmp record{};
    // utmp holds a record for each line that has had a login: a few dozen.
    for (int n = 0; n < 4096 && ::read(file.get(), &record, sizeof record) == ssize_t(sizeof record); ++n) {
        if (record.ut_type != LOGIN_PROCESS && record.ut_type != USER_PROCESS && record.ut_type != INIT_PROCESS)
            continue;
        const std::string line(record.ut_line, strnlen(record.ut_line, sizeof record.ut_line));
        const long pid = record.ut_pid;
        if (line.empty() || pid == self || !isAlive(pid))
            continue;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            // Once a target is found, later records on its line are passed over.
            if (!found[i] && targets[i].isDevice && names(line, targets[i])) {
                const char *what =
                    record.ut_type == LOGIN_PROCESS ? "a login prompt on the line" : "a login on the line";
                found[i] = Holder{pid, programOf(pid), {}, {}, what};
            }
        }
    }
    return found;
}

}  // namespace rfdll
