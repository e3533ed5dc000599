// The driver setup launcher on Linux: the request to open the installer.
#include "driversetup.h"
#include "fakeopener.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Makes a file at path (by its bytes), with the folders it needs: a
// document, or (executable) a program of this system.
void makeFile(const QByteArray &path, const std::string &content = "a document\n", bool executable = false)
{
    const std::filesystem::path p(path.toStdString());
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    using std::filesystem::perms;
    std::filesystem::permissions(p, executable ? perms::owner_all : perms::owner_read | perms::owner_write);
}

std::string fileContent(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs in the folder given, and goes back to the one it found.
class WorkingFolder {
public:
    explicit WorkingFolder(const QString &folder) : m_old(QDir::currentPath()) { QDir::setCurrent(folder); }
    ~WorkingFolder() { QDir::setCurrent(m_old); }

private:
    QString m_old;
};

}  // namespace

class LauncherTest : public QObject {
    Q_OBJECT
private slots:
    // The path reaches the opener as one argument, byte for byte, whether or
    // not it is valid in the locale's encoding.
    void opensThePathAsOneArgument_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("shell characters") << QByteArray(R"(my "odd" dir's/$HOME; rm -rf x/PreInstaller.exe)");
        QTest::newRow("not UTF-8") << QByteArray("caf\xe9/\xff\xfe/PreInstaller.exe");
    }
    void opensThePathAsOneArgument()
    {
        QFETCH(QByteArray, name);
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.path()) + '/' + name;
        makeFile(path);
        FakeOpener opener;
        setup::openWithDesktop(path.toStdString());
        QTRY_COMPARE(opener.argumentBytes(), QByteArrayList{path});
    }

    // The shell's OPEN on Linux: a program of this system starts by itself,
    // detached, as an .exe does on Windows; anything else goes to the
    // desktop's opener; nothing there opens nothing.
    void opensByKindOfFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");  // "started", "opener" or "nothing"
        QTest::newRow("ELF program") << "elf"
                                     << "started";
        QTest::newRow("script with #!") << "script"
                                        << "started";
        QTest::newRow("ELF without the execute bit") << "elf, not executable"
                                                     << "opener";
        QTest::newRow("Windows program with the execute bit") << "windows exe"
                                                              << "opener";
        QTest::newRow("document") << "document"
                                  << "opener";
        QTest::newRow("folder") << "folder"
                                << "opener";
        QTest::newRow("nothing there") << "missing"
                                       << "nothing";
        QTest::newRow("FIFO") << "fifo"
                              << "nothing";
        QTest::newRow("link to a device") << "device"
                                          << "nothing";
    }
    void opensByKindOfFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.path()) + "/my tools/PreInstaller.exe";
        // The program tells what it was started with: whether it got a
        // descriptor that the program had open (such as a port), argv[0],
        // the number of arguments, and whether it leads a session of its own
        // (last, so that a file read while it is written never looks whole).
        const std::string script = "#!/bin/sh\n{ for f in /proc/$$/fd/*; do case \"$(readlink \"$f\")\" in "
                                   "*/the-program-s-own) echo kept a descriptor;; esac; done; "
                                   "printf '%s\\n' \"$0\" \"$#\"; "
                                   "if [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]; then echo own session; "
                                   "else echo shared session; fi; } > \"$0.ran\"\n";
        if (kind == "elf")
            makeFile(path, fileContent(RECORDSTART_PATH), true);
        else if (kind == "elf, not executable")
            makeFile(path, fileContent(RECORDSTART_PATH), false);
        else if (kind == "script")
            makeFile(path, script, true);
        else if (kind == "windows exe")
            makeFile(path, std::string("MZ\x90\0\3\0\0\0", 8), true);
        else if (kind == "document")
            makeFile(path);
        else if (kind == "folder")
            std::filesystem::create_directories(path.toStdString());
        else if (kind == "fifo" || kind == "device")
            std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path());
        if (kind == "fifo")
            QCOMPARE(mkfifo(path.constData(), 0600), 0);
        if (kind == "device")
            std::filesystem::create_symlink("/dev/null", path.toStdString());

        FakeOpener opener;
        const QByteArray own = QFile::encodeName(dir.path()) + "/the-program-s-own";
        makeFile(own);
        const int inheritable = ::open(own.constData(), O_RDONLY);  // no O_CLOEXEC, as some libraries open
        QVERIFY(inheritable >= 0);
        setup::openWithDesktop(path.toStdString());
        ::close(inheritable);
        if (expected == "started") {
            QTRY_COMPARE(QByteArray::fromStdString(fileContent(path.toStdString() + ".ran")),
                         path + "\n0\nown session\n");
        }
        QTRY_COMPARE(childProcesses(), QStringList{});  // whatever was started has ended and was waited for
        QCOMPARE(opener.argumentBytes(), expected == "opener" ? QByteArrayList{path} : QByteArrayList{});
        if (expected != "started")
            QVERIFY(!QFile::exists(QFile::decodeName(path + ".ran")));
    }

    // Only an absolute folder is opened in: with no folder, or a relative one,
    // the opener would look in the current folder instead, so nothing opens,
    // although the current folder has every file a wrong rule would open.
    // ("@" stands for that folder's absolute path.)
    void opensOnlyBesideAnAbsoluteFolder_data()
    {
        QTest::addColumn<QByteArray>("exe");
        QTest::addColumn<setup::PathStyle>("style");
        QTest::addColumn<QByteArrayList>("opened");
        const auto posix = setup::PathStyle::Posix, win = setup::PathStyle::Windows;
        QTest::newRow("posix") << QByteArray("@/caf\xe9/rwrf") << posix << QByteArrayList{"@/caf\xe9/PreInstaller.exe"};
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
        QTemporaryDir dir;
        const WorkingFolder here(dir.path());
        const QByteArray root = QFile::encodeName(dir.path());
        for (const char *name :
             {"PreInstaller.exe", "bin/PreInstaller.exe", "caf\xe9/PreInstaller.exe", R"(C:\Tools\PreInstaller.exe)",
              R"(\\srv\share\PreInstaller.exe)", "C:PreInstaller.exe"})
            makeFile(root + '/' + name);
        exe.replace('@', root);
        for (QByteArray &path : opened)
            path.replace('@', root);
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

    // An empty or relative entry in PATH never runs an opener that the
    // current folder holds.
    void openerOnlyFromAbsolutePathEntries()
    {
        FakeOpener here;  // an opener in a folder that becomes the current one
        const QByteArray path = qgetenv("PATH");
        const QString before = QDir::currentPath();
        QTemporaryDir dir;
        QFile::copy(QString::fromLocal8Bit(path.left(path.indexOf(':'))) + "/xdg-open", dir.filePath("xdg-open"));
        QFile::setPermissions(dir.filePath("xdg-open"), QFile::ReadOwner | QFile::ExeOwner);
        QFile document(dir.filePath("document.txt"));
        QVERIFY(document.open(QIODevice::WriteOnly));
        document.close();
        QDir::setCurrent(dir.path());
        qputenv("PATH", ":.:relative");
        setup::openWithDesktop(dir.filePath("document.txt").toStdString());
        qputenv("PATH", path);
        QDir::setCurrent(before);
        QTRY_COMPARE(childProcesses(), QStringList{});
        QVERIFY(!QFile::exists(dir.filePath("xdg-open.log")));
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
