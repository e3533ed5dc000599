// The serial ports of a Linux system, from sysfs.
#ifndef RFDLL_PORTS_SYSFS_H
#define RFDLL_PORTS_SYSFS_H

#include <string>
#include <vector>

namespace rfdll {

// The ttys under sysClassTty that are backed by a device, without the legacy
// UARTs that have no hardware behind them (their type is 0). Ordered USB
// serial (ttyUSB) first, then ACM modems (ttyACM), then the legacy UARTs
// (ttyS), then any other, each group by name with numbers in numeric order.
// Returns paths under devRoot.
std::vector<std::string> sysfsPorts(const std::string &sysClassTty, const std::string &devRoot);

}  // namespace rfdll

#endif  // RFDLL_PORTS_SYSFS_H
