// Which serial ports auto_open tries, and in what order.
#ifndef RFDLL_PORTS_H
#define RFDLL_PORTS_H

#include "settings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rfdll {

// The candidate ports: the paths the settings list (RFDLL_PORTS, or ports in
// a configuration file), otherwise systemPorts().
std::vector<std::string> candidatePorts(const Settings &settings);

// The port number auto_open reports for the port at index of that list:
// the index, but on Windows, for a COM port, its number less one, wherever
// it is in the list (COM5 is port 4, as it is when every port is tried).
std::int32_t portNumber(const std::string &path, std::size_t index);

// n-1 for "COMn" (any case, also as \\.\COMn), n from 1 to 256; -1 for
// any other name.
std::int32_t comPortIndex(std::string_view path);

// The serial ports of this system, in a stable order (see the platform's file).
std::vector<std::string> systemPorts();

}  // namespace rfdll

#endif  // RFDLL_PORTS_H
