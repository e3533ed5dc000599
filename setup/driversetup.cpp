#include "driversetup.h"

#include <QCoreApplication>
#include <QProcess>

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

// The desktop's default opener, given the path as its only argument: no
// shell, and detached, so the window never waits and no child is left behind.
void openWithDesktop(const std::string &path)
{
    QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(path)});
}

void launchDriverSetup()
{
    openWithDesktop(installerPath(QCoreApplication::applicationFilePath().toStdString()));
}

}  // namespace setup
