// Opening the installer through the Windows shell.
#include "driversetup.h"

#include <windows.h>
#include <shellapi.h>

namespace setup {

std::string executablePath()
{
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The shell's "OPEN" verb: no parameters, no working folder, shown normally.
// The shell reports its own failures; the result is not looked at.
void openWithDesktop(const std::string &path)
{
    ShellExecuteA(nullptr, "OPEN", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace setup
