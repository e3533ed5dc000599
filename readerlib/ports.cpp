#include "ports.h"

#include "settings.h"

namespace rfdll {

std::vector<std::string> splitPortList(std::string_view list, char separator)
{
    std::vector<std::string> ports;
    while (!list.empty()) {
        const auto end = list.find(separator);
        const auto entry = list.substr(0, end);
        if (!entry.empty())
            ports.emplace_back(entry);
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return ports;
}

std::vector<std::string> candidatePorts()
{
    const Settings settings = recentSettings();
    return settings.ports ? *settings.ports : systemPorts();
}

}  // namespace rfdll
