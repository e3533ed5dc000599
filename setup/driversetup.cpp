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

namespace {

// A folder from the root: "/" on POSIX; a drive's root (C:\) or a share
// (\\server\share\) on Windows, where "C:" alone is the drive's current folder.
bool isAbsoluteFolder(std::string_view folder, PathStyle style)
{
    if (style == PathStyle::Posix)
        return folder.starts_with('/');
    return folder.starts_with("\\\\") || (folder.size() >= 3 && folder[1] == ':' && folder[2] == '\\');
}

}  // namespace

void launchDriverSetup(std::string_view exePath, PathStyle style)
{
    const std::string folder = directoryPart(exePath, style);
    if (isAbsoluteFolder(folder, style))
        openWithDesktop(folder + kInstallerName);
}

void launchDriverSetup() { launchDriverSetup(executablePath()); }

}  // namespace setup
