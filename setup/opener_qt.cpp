// Opening the installer on a Linux desktop.
#include "driversetup.h"

#include <QCoreApplication>
#include <QProcess>

namespace setup {

std::string executablePath() { return QCoreApplication::applicationFilePath().toStdString(); }

// The desktop's default opener, given the path as its only argument: no
// shell, and detached, so the window never waits and no child is left behind.
void openWithDesktop(const std::string &path)
{
    QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(path)});
}

}  // namespace setup
