// The serial ports of a Windows system: COM1, COM2, ... in that order, so
// that the port number auto_open reports is the COM number less one.
#include "ports.h"

namespace rfdll {

std::vector<std::string> systemPorts()
{
    constexpr int kPorts = 32;  // what one wait can watch, each with a read and a write
    std::vector<std::string> ports;
    for (int n = 1; n <= kPorts; ++n)
        ports.push_back("COM" + std::to_string(n));
    return ports;
}

std::int32_t portNumber(const std::string &path, std::size_t index)
{
    const std::int32_t com = comPortIndex(path);
    return com >= 0 ? com : static_cast<std::int32_t>(index);
}

}  // namespace rfdll
