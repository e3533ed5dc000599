// The driver setup launcher on Linux: the request to open the installer.
#include "driversetup.h"
#include "fakeopener.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

namespace {

// Child processes of this process that are still around (zombies included).
QStringList childProcesses()
{
    QStringList pids;
    for (const QString &task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f("/proc/self/task/" + task + "/children");
        if (f.open(QIODevice::ReadOnly))
            pids += QString::fromLatin1(f.readAll()).split(' ', Qt::SkipEmptyParts);
    }
    return pids;
}

}  // namespace

class LauncherTest : public QObject {
    Q_OBJECT
private slots:
    // The path reaches the opener as one argument, exactly as it is.
    void opensThePathAsOneArgument()
    {
        FakeOpener opener;
        const std::string odd = R"(/tmp/my "odd" dir's/$HOME; rm -rf x/PreInstaller.exe)";
        setup::openWithDesktop(odd);
        QTRY_COMPARE(opener.arguments(), QStringList{QString::fromStdString(odd)});
    }

    void launchOpensTheInstallerBesideTheProgram()
    {
        FakeOpener opener;
        setup::launchDriverSetup();
        setup::launchDriverSetup();  // each click asks again
        const QString expected = QCoreApplication::applicationDirPath() + "/PreInstaller.exe";
        QTRY_COMPARE(opener.arguments(), (QStringList{expected, expected}));
        QTRY_COMPARE(childProcesses(), QStringList{});  // nothing left behind, not even a zombie
    }

    void missingOpenerIsHarmless()
    {
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", "/nonexistent");
        setup::launchDriverSetup();  // returns, shows nothing
        qputenv("PATH", path);
        QCOMPARE(childProcesses(), QStringList{});
    }
};

QTEST_GUILESS_MAIN(LauncherTest)
#include "test_launcher.moc"
