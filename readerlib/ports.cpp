/*
 * Chooses the ports to try, from the settings or the system, and turns a Windows COM name into its
 * zero-based port number.
 */
#include "ports.h"

namespace rfdll {

std::vector<std::string> candidatePorts(const Settings &settings)
{
    // A configured list, even an empty one, replaces the system's ports.
    return settings.ports ? *settings.ports : systemPorts();
}

std::int32_t comPortIndex(std::string_view path)
{
    if (path.starts_with("\\\\.\\"))
        path.remove_prefix(4);
    if (path.size() < 4 || path.size() > 6)
        return -1;
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    if (upper(path[0]) != 'C' || upper(path[1]) != 'O' || upper(path[2]) != 'M' || path[3] == '0')
        return -1;
    std::int32_t n = 0;
    for (const char c : path.substr(3)) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    // COM999 passes the length check but is refused here; COM5 gives 4.
    return n >= 1 && n <= 256 ? n - 1 : -1;
}

}  // namespace rfdll
