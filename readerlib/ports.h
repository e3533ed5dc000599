// Which serial ports auto_open tries, and in what order.
#ifndef RFDLL_PORTS_H
#define RFDLL_PORTS_H

#include "settings.h"

#include <string>
#include <vector>

namespace rfdll {

// The candidate ports: the paths the settings list (RFDLL_PORTS, or ports in
// a configuration file), otherwise systemPorts(). The port number that
// auto_open reports is the index in this list.
std::vector<std::string> candidatePorts(const Settings &settings);

// The serial ports of this system, in a stable order (see the platform's file).
std::vector<std::string> systemPorts();

}  // namespace rfdll

#endif  // RFDLL_PORTS_H
