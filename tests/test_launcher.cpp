// The driver setup launcher on Linux: the request to open the installer.
#include "driversetup.h"
#include "fakeopener.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

Q_DECLARE_METATYPE(setup::PathStyle)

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
    // The path reaches the opener as one argument, byte for byte, whether or
    // not it is valid in the locale's encoding.
    void opensThePathAsOneArgument_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("shell characters") << QByteArray(R"(/tmp/my "odd" dir's/$HOME; rm -rf x/PreInstaller.exe)");
        QTest::newRow("not UTF-8") << QByteArray("/tmp/caf\xe9/\xff\xfe/PreInstaller.exe");
    }
    void opensThePathAsOneArgument()
    {
        QFETCH(QByteArray, path);
        FakeOpener opener;
        setup::openWithDesktop(path.toStdString());
        QTRY_COMPARE(opener.argumentBytes(), QByteArrayList{path});
    }

    // Only an absolute folder is opened in: with no folder, or a relative one,
    // the opener would look in the current folder instead, so nothing opens.
    void opensOnlyBesideAnAbsoluteFolder_data()
    {
        QTest::addColumn<QByteArray>("exe");
        QTest::addColumn<setup::PathStyle>("style");
        QTest::addColumn<QByteArrayList>("opened");
        const auto posix = setup::PathStyle::Posix, win = setup::PathStyle::Windows;
        QTest::newRow("posix") << QByteArray("/opt/caf\xe9/rwrf") << posix
                               << QByteArrayList{"/opt/caf\xe9/PreInstaller.exe"};
        QTest::newRow("no folder known") << QByteArray() << posix << QByteArrayList{};
        QTest::newRow("bare name") << QByteArray("rwrf") << posix << QByteArrayList{};
        QTest::newRow("relative folder") << QByteArray("bin/rwrf") << posix << QByteArrayList{};
        QTest::newRow("drive root") << QByteArray(R"(C:\Tools\rwrf.exe)") << win
                                    << QByteArrayList{R"(C:\Tools\PreInstaller.exe)"};
        QTest::newRow("share") << QByteArray(R"(\\srv\share\rwrf.exe)") << win
                               << QByteArrayList{R"(\\srv\share\PreInstaller.exe)"};
        QTest::newRow("drive's current folder") << QByteArray("C:rwrf.exe") << win << QByteArrayList{};
        QTest::newRow("windows bare name") << QByteArray("rwrf.exe") << win << QByteArrayList{};
    }
    void opensOnlyBesideAnAbsoluteFolder()
    {
        QFETCH(QByteArray, exe);
        QFETCH(setup::PathStyle, style);
        QFETCH(QByteArrayList, opened);
        FakeOpener opener;
        setup::launchDriverSetup(exe.toStdString(), style);
        QTRY_COMPARE(childProcesses(), QStringList{});  // an opener started by mistake has written
        QTRY_COMPARE(opener.argumentBytes(), opened);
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
