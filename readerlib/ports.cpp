#include "ports.h"

namespace rfdll {

std::vector<std::string> candidatePorts(const Settings &settings)
{
    return settings.ports ? *settings.ports : systemPorts();
}

}  // namespace rfdll
