#include "driversetup.h"

namespace setup {

std::string directoryPart(std::string_view path, PathStyle style)
{
    const char *separators = style == PathStyle::Windows ? "\\:" : "/";
    const std::size_t last = path.find_last_of(separators);
    if (last == std::string_view::npos)
        return {};
    return std::string(path.substr(0, last + 1));
}

std::string installerPath(std::string_view exePath, PathStyle style)
{
    return directoryPart(exePath, style) + kInstallerName;
}

void launchDriverSetup() { openWithDesktop(installerPath(executablePath())); }

}  // namespace setup
