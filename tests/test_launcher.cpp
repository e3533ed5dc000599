// The driver setup launcher: the installer's path, and the request to open it.
#include "driversetup.h"
#include "fakeopener.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

using setup::PathStyle;
Q_DECLARE_METATYPE(PathStyle)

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
    void installerPath_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("installer");

        const auto win = PathStyle::Windows;
        QTest::newRow("windows") << win << R"(C:\Tools\reader.exe)" << R"(C:\Tools\PreInstaller.exe)";
        QTest::newRow("windows, drive only") << win << R"(C:reader.exe)" << R"(C:PreInstaller.exe)";
        QTest::newRow("windows, root") << win << R"(C:\reader.exe)" << R"(C:\PreInstaller.exe)";
        QTest::newRow("windows, UNC") << win << R"(\\srv\share\r.exe)" << R"(\\srv\share\PreInstaller.exe)";
        QTest::newRow("windows, slash is no separator") << win << "C:/Tools/reader.exe" << "C:PreInstaller.exe";
        QTest::newRow("windows, bare name") << win << "reader.exe" << "PreInstaller.exe";
        QTest::newRow("windows, empty") << win << "" << "PreInstaller.exe";

        const auto posix = PathStyle::Posix;
        QTest::newRow("posix") << posix << "/opt/rfreader/bin/rwrf" << "/opt/rfreader/bin/PreInstaller.exe";
        QTest::newRow("posix, root") << posix << "/rwrf" << "/PreInstaller.exe";
        QTest::newRow("posix, backslash and colon are no separators")
            << posix << R"(/tmp/a\b:c/rwrf)" << R"(/tmp/a\b:c/PreInstaller.exe)";
        QTest::newRow("posix, spaces and quotes")
            << posix << R"(/tmp/my "odd" dir's/rwrf)" << R"(/tmp/my "odd" dir's/PreInstaller.exe)";
        QTest::newRow("posix, bare name") << posix << "rwrf" << "PreInstaller.exe";
    }
    void installerPath()
    {
        QFETCH(PathStyle, style);
        QFETCH(QString, exe);
        QFETCH(QString, installer);
        QCOMPARE(QString::fromStdString(setup::installerPath(exe.toStdString(), style)), installer);
    }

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
