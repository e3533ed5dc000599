// Which serial ports auto_open tries, and in what order.
#ifndef RFDLL_PORTS_H
#define RFDLL_PORTS_H

#include <string>
#include <string_view>
#include <vector>

namespace rfdll {

// What separates the entries of RFDLL_PORTS: the platform's list separator,
// ':' on POSIX systems and ';' on Windows.
extern const char kPortListSeparator;

// The candidate ports: the paths the settings list (RFDLL_PORTS, or ports in
// a configuration file as the last connect read it; empty entries are
// dropped), otherwise systemPorts(). The port number that
// auto_open reports is the index in this list.
std::vector<std::string> candidatePorts();

std::vector<std::string> splitPortList(std::string_view list, char separator);

// The serial ports of this system, in a stable order (see the platform's file).
std::vector<std::string> systemPorts();

}  // namespace rfdll

#endif  // RFDLL_PORTS_H
