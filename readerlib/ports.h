// Which serial ports auto_open tries, and in what order.
#ifndef RFDLL_PORTS_H
#define RFDLL_PORTS_H

#include <string>
#include <string_view>
#include <vector>

namespace rfdll {

// The candidate ports: the colon-separated paths of RFDLL_PORTS when it is
// set (empty entries are dropped), otherwise systemPorts(). The port number
// that auto_open reports is the index in this list.
std::vector<std::string> candidatePorts();

std::vector<std::string> splitPortList(std::string_view list);

// The serial ports the kernel knows, from sysfs: ttys backed by a device,
// without the legacy UARTs that have no hardware behind them. Ordered USB
// serial (ttyUSB) first, then ACM modems (ttyACM), then the legacy UARTs
// (ttyS), then any other, each group by name with numbers in numeric order.
// Returns paths under devRoot.
std::vector<std::string> systemPorts(const std::string &sysClassTty = "/sys/class/tty",
                                     const std::string &devRoot = "/dev");

}  // namespace rfdll

#endif  // RFDLL_PORTS_H
