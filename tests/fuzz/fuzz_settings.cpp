// libFuzzer target for the configuration file: the input is one file's text,
// read as the system's file with nothing in the environment. Whatever it
// holds, the settings that come out are ones the library can use, and every
// sentence about what was left out shows on one line as it is.
#include "printable.h"
#include "settings.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const rfdll::SettingsFile file{
        "/etc/rfreader/rfdll.conf", std::string(reinterpret_cast<const char *>(data), size), {}};
    const rfdll::Settings s = rfdll::settingsFrom({file}, [](const char *) -> const char * { return nullptr; });
    if (s.timeoutMs < 1 || s.timeoutMs > rfdll::kMaxTimeoutMs)
        std::abort();
    if (s.ports) {
        if (s.portsFrom.empty())
            std::abort();
        for (const std::string &port : *s.ports)
            if (port.empty() || port.find(rfdll::kPortListSeparator) != std::string::npos)
                std::abort();
    }
    for (const std::string &problem : s.problems)
        if (problem.empty() || rfdll::printable(problem) != problem)
            std::abort();  // text from the file shown unescaped
    return 0;
}
