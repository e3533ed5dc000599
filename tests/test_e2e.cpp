// The real program under an X server, driven by real clicks and keys
// (xdotool): the program, the real librfdll.so beside it, and the virtual
// reader on a pseudo-terminal. Run under xvfb-run.
#include "fakeopener.h"
#include "linesettings.h"
#include "virtualreader.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Centres of the buttons in the window, from the stored layout.
const QPoint kSetupDriver(392, 36), kConnect(390, 115), kPowerOn(390, 207), kPowerOff(390, 254), kExit(390, 347);

QString runOf(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000)) {  // a first start on a cold machine can be slow
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

QString xdotool(const QStringList &args) { return runOf("xdotool", args); }

// The line settings of the terminal at path, as anyone who opens it next
// finds them.
std::optional<termios> lineSettings(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    termios settings{};
    const bool got = tcgetattr(fd, &settings) == 0;
    ::close(fd);
    return got ? std::optional(settings) : std::nullopt;
}

// The program copied into a folder of its own with its library beside it,
// as an operator would unpack it: by default a folder whose name has spaces
// and quotes.
class Program {
public:
    explicit Program(const QString &ports) : Program(ports, R"(my "odd" tools)") {}
    // In the folder named by the bytes folderName, started in workingDirectory
    // (if given). QProcess can only start a program whose path is valid text,
    // so one in a folder whose name is not is started through a link: the
    // program is still the one in that folder, as it is through /usr/bin.
    // With brokenStderr, its standard error is a pipe that nobody reads.
    Program(const QString &ports, const QByteArray &folderName, const QString &workingDirectory = {},
            const QStringList &environment = {}, bool brokenStderr = false)
    {
        m_bin = QFile::encodeName(m_dir.path()) + '/' + folderName;
        const std::filesystem::path bin(m_bin.toStdString());
        std::filesystem::create_directory(bin);
        std::filesystem::copy_file(RWRF_PATH, bin / "rwrf");
        std::filesystem::copy_file(RFDLL_PATH, bin / "librfdll.so");
        std::filesystem::copy_file(RFNFCBRIDGE_PATH, bin / "rfnfcbridge");  // beside the library, as installed
        // A document in the installer's place: Setup Driver hands it to the opener.
        std::ofstream(bin / "PreInstaller.exe") << "not a program\n";
        using std::filesystem::perms;
        std::filesystem::permissions(bin / "rwrf", perms::owner_read | perms::owner_exec);
        QString start = folder() + "/rwrf";
        if (QFile::encodeName(start) != m_bin + "/rwrf") {
            start = m_dir.filePath("link-to-rwrf");
            std::filesystem::create_symlink(bin / "rwrf", QFile::encodeName(start).toStdString());
        }

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("RFDLL_PORTS", ports);
        env.remove("LD_LIBRARY_PATH");
        env.remove("QT_QPA_PLATFORM");
        for (const QString &variable : environment)
            env.insert(variable.section('=', 0, 0), variable.section('=', 1));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        int unread[2] = {-1, -1};
        if (brokenStderr && pipe2(unread, O_CLOEXEC) == 0)
            ::close(unread[0]);
        // As a shell starts it: whatever this test's process ignores (a
        // library in it may ignore SIGPIPE), the program does not inherit.
        m_process.setChildProcessModifier([errorPipe = unread[1]] {
            ::signal(SIGPIPE, SIG_DFL);
            if (errorPipe >= 0)
                ::dup2(errorPipe, STDERR_FILENO);
        });
        if (!workingDirectory.isEmpty())
            m_process.setWorkingDirectory(workingDirectory);
        m_process.start(start, {});
        if (unread[1] >= 0)
            ::close(unread[1]);
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
        std::error_code ignored;  // by its bytes: QTemporaryDir cannot name it
        std::filesystem::remove_all(m_bin.toStdString(), ignored);
    }
    // The program's folder, as its bytes and as text.
    QByteArray folderBytes() const { return m_bin; }
    QString folder() const { return QFile::decodeName(m_bin); }

    // The window's X id, once it is shown.
    QString window()
    {
        if (m_window.isEmpty())
            m_window = xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(m_process.processId()),
                                "--name", "^Form1$"})
                           .section('\n', 0, 0);
        return m_window;
    }
    void click(QPoint at)
    {
        xdotool({"mousemove", "--window", window(), QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }
    void key(const QString &name) { xdotool({"windowfocus", "--sync", window(), "key", name}); }
    // The window with its frame: the inside as xwininfo reports it, grown by
    // the frame the window manager has put around it.
    QRect outerGeometry()
    {
        const QString info = runOf("xwininfo", {"-id", window()});
        const QString extents = runOf("xprop", {"-id", window(), "_NET_FRAME_EXTENTS"});
        const auto value = [&](const char *key) {
            const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(key));
            return re.match(info).captured(1).toInt();
        };
        const QRegularExpressionMatch frame = QRegularExpression("= (\\d+), (\\d+), (\\d+), (\\d+)").match(extents);
        if (!frame.hasMatch())
            return {};
        const int left = frame.captured(1).toInt(), right = frame.captured(2).toInt();
        const int top = frame.captured(3).toInt(), bottom = frame.captured(4).toInt();
        return QRect(value("Absolute upper-left X") - left, value("Absolute upper-left Y") - top,
                     value("Width") + left + right, value("Height") + top + bottom);
    }
    void signal(int number) { ::kill(static_cast<pid_t>(m_process.processId()), number); }
    // Whether it has ended within timeoutMs, in whatever way.
    bool waitForEnd(int timeoutMs = 5000) { return m_process.waitForFinished(timeoutMs); }
    // Exit code, or -1 if it is still running after timeoutMs.
    int waitForExit(int timeoutMs = 5000)
    {
        if (!m_process.waitForFinished(timeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_bin;
    QString m_window;
    QProcess m_process;
};

// The texts of the program's window as a screen reader reads them: through
// AT-SPI, on a D-Bus session bus of the test's own (and the accessibility
// bus that the bus starts for it). The program started while it lives
// shows itself there.
class Accessibility {
public:
    Accessibility()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", m_runtime.path());  // where the accessibility bus puts its socket
        m_bus.setProcessEnvironment(env);
        m_bus.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!m_bus.waitForStarted() || !m_bus.waitForReadyRead(5000))
            return;
        const QString address = QString::fromLocal8Bit(m_bus.readLine()).trimmed();
        QDBusConnection session = QDBusConnection::connectToBus(address, "rfe2e-session");
        // Started now, so that it is there when the program asks for it.
        const QDBusMessage reply =
            session.call(QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"),
                         QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return;
        m_a11y = QDBusConnection::connectToBus(reply.arguments().at(0).toString(), "rfe2e-a11y");
        if (m_a11y.isConnected()) {
            m_session = address;
            qputenv("DBUS_SESSION_BUS_ADDRESS", address.toLocal8Bit());
            qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
            qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        }
    }
    ~Accessibility()
    {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        QDBusConnection::disconnectFromBus("rfe2e-a11y");
        QDBusConnection::disconnectFromBus("rfe2e-session");
        m_bus.terminate();  // the accessibility bus it started ends with it
        if (!m_bus.waitForFinished(3000))
            m_bus.kill();
        m_bus.waitForFinished();
    }
    bool ready() const { return !m_session.isEmpty(); }

    // The name of every accessible object of every program on the bus: a
    // label's name is its text.
    QStringList texts()
    {
        QStringList names;
        const QDBusMessage list = m_a11y.call(QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"));
        for (const QString &service : list.arguments().value(0).toStringList())
            if (service.startsWith(':'))
                collect(service, "/org/a11y/atspi/accessible/root", names, 0);
        return names;
    }

private:
    void collect(const QString &service, const QString &path, QStringList &names, int depth)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
        get << "org.a11y.atspi.Accessible"
            << "Name";
        const QDBusMessage name = m_a11y.call(get, QDBus::Block, 2000);
        if (name.type() != QDBusMessage::ReplyMessage)
            return;
        names << name.arguments().value(0).value<QDBusVariant>().variant().toString();
        if (depth > 8)
            return;
        const QDBusMessage children =
            m_a11y.call(QDBusMessage::createMethodCall(service, path, "org.a11y.atspi.Accessible", "GetChildren"),
                        QDBus::Block, 2000);
        if (children.type() != QDBusMessage::ReplyMessage || children.arguments().isEmpty())
            return;
        const QDBusArgument refs = children.arguments().at(0).value<QDBusArgument>();
        QList<std::pair<QString, QString>> found;
        refs.beginArray();
        while (!refs.atEnd()) {
            QString child;
            QDBusObjectPath childPath;
            refs.beginStructure();
            refs >> child >> childPath;
            refs.endStructure();
            found.append({child, childPath.path()});
        }
        refs.endArray();
        for (const auto &[child, childPath] : found)
            collect(child, childPath, names, depth + 1);
    }

    QTemporaryDir m_runtime;
    QProcess m_bus;
    QString m_session;
    QDBusConnection m_a11y{QString()};
};

// What a device logs as an operator's session reaches it: the field
// switched on, off, and the line that follows the program's end.
struct DeviceSays {
    QString on, off, atEnd;
};

// An operator's session read off the window as a screen reader reads it:
// connect, power on, power off and exit, each as the window shows it, and
// the device's log saying each switch and the end.
void sessionReadOffTheWindow(Accessibility &a11y, VirtualReader &device, const QStringList &environment,
                             const DeviceSays &says)
{
    Program program(device.path(), R"(my "odd" tools)", {}, environment);
    QVERIFY(!program.window().isEmpty());

    const auto shows = [&](const QString &status) { return a11y.texts().contains(status); };
    QTRY_VERIFY_WITH_TIMEOUT(shows("Connet Reader"), 10000);  // the window is on the bus
    program.click(kConnect);
    QTRY_VERIFY_WITH_TIMEOUT(shows("Open com1 OK"), 15000);
    program.click(kPowerOn);
    QTRY_VERIFY_WITH_TIMEOUT(shows(" Power ON OK "), 5000);
    QVERIFY(device.waitForLine(says.on));
    program.click(kPowerOff);
    QTRY_VERIFY_WITH_TIMEOUT(shows(" Power OFF OK "), 5000);
    QVERIFY(device.waitForLine(says.off));

    program.click(kExit);
    QCOMPARE(program.waitForExit(), 0);
    QVERIFY(device.waitForLine(says.atEnd));
}

}  // namespace

class EndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (run under xvfb-run)");
    }

    void clickSession()
    {
        VirtualReader reader;
        QVERIFY(reader.started());
        FakeOpener opener;
        Program program(reader.path());
        QVERIFY(!program.window().isEmpty());
        QVERIFY2(reader.lines().isEmpty(), qPrintable(reader.lines().join('|')));  // start-up does not touch the reader

        program.click(kConnect);
        QVERIFY(reader.waitForLine("identify"));
        program.click(kPowerOn);
        QVERIFY(reader.waitForLine("power on"));
        QVERIFY(reader.waitForLine("beep"));

        program.click(kSetupDriver);
        QTRY_COMPARE(opener.arguments(), QStringList{program.folder() + "/PreInstaller.exe"});

        program.click(kExit);
        QCOMPARE(program.waitForExit(), 0);
        QVERIFY(reader.waitForLine("port closed"));
        QCOMPARE(reader.lines(), (QStringList{"port opened", "identify", "power on", "beep", "port closed"}));
    }

    // Against a virtual PN532, which the library drives through libnfc: the
    // operator sees what our own reader gives, read off the window as a
    // screen reader reads it.
    void sessionWithAPn532()
    {
        Accessibility a11y;
        if (!a11y.ready())
            QSKIP("no D-Bus session bus with AT-SPI (dbus-daemon, at-spi2-core)");
        VirtualReader chip({"--pn532"});
        QVERIFY(chip.started());
        // Not a test of time: the library's deadline far from the edge (at
        // its 200 ms, a connect through libnfc was seen to miss its bound on
        // busy cores), and the window given the whole bound and more.
        // closecomm: libnfc puts the chip to sleep at the end.
        sessionReadOffTheWindow(a11y, chip, {"RFDLL_TIMEOUT_MS=2000"}, {"rf field on", "rf field off", "power down"});
    }

#ifdef RFBOARD_PATH
    // Against our own firmware on the simulated board: the program finds it
    // as it finds any reader, and the board's MFRC522 sees the antenna
    // switched.
    void sessionWithOurBoard()
    {
        Accessibility a11y;
        if (!a11y.ready())
            QSKIP("no D-Bus session bus with AT-SPI (dbus-daemon, at-spi2-core)");
        VirtualReader board(QStringLiteral(RFBOARD_PATH), {"--card", "04A1B2C3"});
        QVERIFY(board.started());
        sessionReadOffTheWindow(a11y, board, {}, {"antenna on", "antenna off", "port closed"});
    }
#endif

    // The program in a folder whose name is not valid UTF-8, started from
    // another folder that holds a PreInstaller.exe: Setup Driver asks for the
    // one beside the program, by its absolute path and byte for byte, never
    // for the name alone (which the opener would look up in the current folder).
    void setupDriverFromAFolderWhoseNameIsNotText()
    {
        QTemporaryDir elsewhere;
        QFile decoy(elsewhere.filePath("PreInstaller.exe"));
        QVERIFY(decoy.open(QIODevice::WriteOnly));
        decoy.close();
        FakeOpener opener;
        Program program({}, "caf\xe9", elsewhere.path());
        QVERIFY(!program.window().isEmpty());

        program.click(kSetupDriver);
        QTRY_COMPARE(opener.argumentBytes(), QByteArrayList{program.folderBytes() + "/PreInstaller.exe"});
        program.click(kExit);
        QCOMPARE(program.waitForExit(), 0);
    }

    // Under a window manager: the outer size is the stored one, frame
    // included, and the manager's close (Alt+F4, as the close box) releases
    // the reader and ends the program.
    void underAWindowManager()
    {
        QProcess manager;
        manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        manager.start("openbox", {});
        QVERIFY(manager.waitForStarted());
        // The window appears once the manager has taken over the screen (it
        // then names itself on the root window), however long that takes.
        const auto managing = [] {
            return runOf("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
        };
        QTRY_VERIFY_WITH_TIMEOUT(manager.state() != QProcess::Running || managing(), 30000);
        QVERIFY2(
            manager.state() == QProcess::Running,
            qPrintable(QString("openbox ended before it managed the screen (exit code %1)").arg(manager.exitCode())));
        VirtualReader reader;
        Program program(reader.path());
        QVERIFY(!program.window().isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(program.outerGeometry(), QRect(359, 110, 511, 451), 5000);

        program.click(kConnect);
        QVERIFY(reader.waitForLine("identify"));
        xdotool({"windowactivate", "--sync", program.window(), "key", "alt+F4"});
        QCOMPARE(program.waitForExit(), 0);
        QVERIFY(reader.waitForLine("port closed"));
        manager.terminate();
        manager.waitForFinished();
    }

    // Ended by a signal while connected (the session ends, Ctrl+C or a
    // closed terminal where it was started): the reader's port is given back
    // as EXIT gives it, with the settings it had before. One that comes while
    // the program waits for a slow reader's reply is taken after it.
    void signalWhileConnected_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("duringACall");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGTERM while Power ON waits") << int(SIGTERM) << true;
    }
    void signalWhileConnected()
    {
        QFETCH(int, number);
        QFETCH(bool, duringACall);
        // Only the connect's request is answered at once.
        VirtualReader reader(duringACall ? QStringList{"--faults-after", "1", "--delay", "1000"} : QStringList{});
        QVERIFY(reader.started());
        const std::optional<termios> before = lineSettings(reader.path());
        QVERIFY(before);
        Program program(reader.path(), R"(my "odd" tools)", {}, {"RFDLL_TIMEOUT_MS=5000"});
        QVERIFY(!program.window().isEmpty());
        program.click(kConnect);
        QVERIFY(reader.waitForLine("identify"));
        if (duringACall) {
            program.click(kPowerOn);
            QVERIFY(reader.waitForLine("power on (late reply)"));
        }
        program.signal(number);
        QVERIFY(program.waitForEnd(10000));
        if (duringACall)  // Power ON ran to its end, beep and all, before the close
            QVERIFY(reader.lines().contains("beep (late reply)"));
        const std::optional<termios> after = lineSettings(reader.path());
        QVERIFY(after);
        QVERIFY(sameSettings(*after, *before));
    }

    // The X server goes away (the session ends, a remote display drops)
    // while connected: the toolkit ends the program, and the reader's port is
    // still given back with its settings.
    void displayGoneWhileConnected()
    {
        QProcess server;
        server.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
        QVERIFY(server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine() || server.state() != QProcess::Running, 10000);
        const QByteArray display = ':' + server.readLine().trimmed();
        QVERIFY(display.size() > 1);
        const QByteArray ours = qgetenv("DISPLAY");
        qputenv("DISPLAY", display);  // for the program and for xdotool
        const auto restore = qScopeGuard([&] { qputenv("DISPLAY", ours); });

        VirtualReader reader;
        QVERIFY(reader.started());
        const std::optional<termios> before = lineSettings(reader.path());
        QVERIFY(before);
        Program program(reader.path());
        QVERIFY(!program.window().isEmpty());
        program.click(kConnect);
        QVERIFY(reader.waitForLine("identify"));
        server.terminate();
        QVERIFY(server.waitForFinished());
        QVERIFY(program.waitForEnd());
        const std::optional<termios> after = lineSettings(reader.path());
        QVERIFY(after);
        QVERIFY(sameSettings(*after, *before));
    }

    // Standard error a pipe that nobody reads any more (a terminal's pager
    // quit, a log reader gone), with the toolkit's messages and every frame
    // written to it: what is written there is lost, and the program runs on
    // and releases the reader.
    void standardErrorNobodyReads()
    {
        VirtualReader reader;
        QVERIFY(reader.started());
        const std::optional<termios> before = lineSettings(reader.path());
        QVERIFY(before);
        Program program(reader.path(), "tools", {}, {"RFDLL_TRACE=1", "QT_DEBUG_PLUGINS=1"}, true);
        QVERIFY(!program.window().isEmpty());
        program.click(kConnect);
        QVERIFY(reader.waitForLine("identify"));
        program.click(kPowerOn);
        QVERIFY(reader.waitForLine("power on"));
        program.click(kExit);
        QCOMPARE(program.waitForExit(), 0);
        const std::optional<termios> after = lineSettings(reader.path());
        QVERIFY(after);
        QVERIFY(sameSettings(*after, *before));
    }

    // EXIT has the focus at start, so Enter closes the program.
    void enterAtStartEndsTheProgram()
    {
        VirtualReader reader;
        Program program(reader.path());
        QVERIFY(!program.window().isEmpty());
        program.key("Escape");  // does nothing
        QCOMPARE(program.waitForExit(300), -1);
        program.key("Return");
        QCOMPARE(program.waitForExit(), 0);
        QVERIFY2(reader.lines().isEmpty(), qPrintable(reader.lines().join('|')));
    }

    // Without a display the program says why in one line and ends with
    // status 1, not with the toolkit's abort and its advice.
    void withoutADisplay_data()
    {
        QTest::addColumn<QStringList>("environment");  // over one with no display named
        QTest::addColumn<QString>("message");
        QTest::newRow("none named") << QStringList{} << "rwrf: cannot open the display (DISPLAY is not set)";
        int free = 4077;  // a display number with no X server
        while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(free)))
            ++free;
        QTest::newRow("no X server there")
            << QStringList{QStringLiteral("DISPLAY=:%1").arg(free)}
            << QStringLiteral("rwrf: cannot open the display (\":%1\", which DISPLAY names, did not accept a "
                              "connection)")
                   .arg(free);
        QTest::newRow("no such platform")
            << QStringList{"QT_QPA_PLATFORM=nosuch"}
            << "rwrf: cannot open the display (no platform plugin \"nosuch\" is installed)";
    }
    void withoutADisplay()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, message);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            env.remove(variable);
        for (const QString &variable : environment)
            env.insert(variable.section('=', 0, 0), variable.section('=', 1));
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(RWRF_PATH, {});
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()), message + '\n');
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(EndToEnd)
#include "test_e2e.moc"
