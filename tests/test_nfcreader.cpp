// The reader library with a PN532 on a serial port: the five functions over
// real pseudo-terminals, the virtual PN532 (rfemu --pn532) on the far end,
// and the real libnfc inside the library driving it once the library's own
// probe has found it.
#include "otherprocess.h"
#include "porttest.h"
#include "replug.h"
#include "rfdll.h"
#include "virtualreader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kTimeoutMs = 200;
constexpr int kMarginMs = 500;  // scheduling slack on a busy machine; never a speed target
// libnfc's own open waits up to a second for each of the chip's first
// answers: a bound for a connect that gets as far as libnfc.
constexpr int kLibnfcOpenBoundMs = 3000;
// What auto_open may take at most, whatever the chip does: twice a
// command's bound (the timeout and 50 ms) and 100 ms.
constexpr int kCallBoundMs = kTimeoutMs + 50;
constexpr int openBoundMs(int timeoutMs) { return 2 * (timeoutMs + 50) + 100; }
constexpr int kOpenBoundMs = openBoundMs(kTimeoutMs);
// What a timed bound is given beyond itself in the tests: scheduling on a
// machine whose two cores are busy with twice as much other work. Still far
// below what the faults those tests are for take: a reply trickled in holds
// libnfc for seconds (one command's ACK and reply: 15 bytes, 2.25 s at
// 150 ms a byte; libnfc's open: 10 s and more), a frozen call never returns.
constexpr int kBoundSlackMs = 1000;
// The deadline of a connect (and of the calls after it) whose time is not
// what a test checks: far from the edge. At 200 ms, the probe's answers and
// libnfc's open (a bridge started, four round trips through the virtual
// chip) were seen to miss the connect's bound on two busy cores.
constexpr int kUntimedTimeoutMs = 2000;

// A connect with a deadline far from the edge; the calls after it keep
// that deadline until a test sets its own.
Opened openUntimed()
{
    qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(kUntimedTimeoutMs));  // read at each call
    return openReader();
}

// Another descriptor on path, for a look at the port from outside the library.
class Look {
public:
    explicit Look(const QString &path) : m_fd(::open(qPrintable(path), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Look()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Look(const Look &) = delete;
    Look &operator=(const Look &) = delete;
    bool opened() const { return m_fd >= 0; }
    bool exclusive() const
    {
        int on = 0;
        return ioctl(m_fd, TIOCGEXCL, &on) == 0 && on;
    }
    // Whether another open file holds the port's advisory lock.
    bool locked() const
    {
        if (flock(m_fd, LOCK_EX | LOCK_NB) != 0)
            return true;
        flock(m_fd, LOCK_UN);
        return false;
    }
    termios settings() const
    {
        termios t{};
        tcgetattr(m_fd, &t);
        return t;
    }

private:
    int m_fd;
};

// The virtual PN532's log lines that are commands it was given.
QStringList commandsIn(const QStringList &lines)
{
    static const QRegularExpression notACommand("^(port opened|port closed|wake up|asleep)");
    QStringList commands;
    for (const QString &l : lines)
        if (!notACommand.match(l).hasMatch())
            commands << l;
    return commands;
}

// Standard error, caught while the object lives.
class CaughtStderr {
public:
    CaughtStderr() : m_file(m_dir.filePath("stderr"))
    {
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        const int fd = ::open(qPrintable(m_file), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CaughtStderr() { restore(); }
    CaughtStderr(const CaughtStderr &) = delete;
    CaughtStderr &operator=(const CaughtStderr &) = delete;
    QString text()
    {
        restore();
        QFile f(m_file);
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : "(not caught)";
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryDir m_dir;
    QString m_file;
    int m_saved = -1;
};

// What each descriptor of a process refers to, by number (the look's own
// descriptor on /proc among them).
std::map<int, QString> descriptorTargets(const std::string &pid = "self")
{
    std::map<int, QString> found;
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target);
        if (n > 0)
            found[std::stoi(fd.path().filename().string())] = QString::fromLocal8Bit(target, n);
    }
    return found;
}

// The NFC bridges that process parent has started.
std::vector<pid_t> bridgesOf(pid_t parent)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        QFile status(QString::fromStdString(entry.path().string()) + "/status");
        if (!status.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(status.readAll());
        if (text.contains(QRegularExpression("^Name:\\s+rfnfcbridge$", QRegularExpression::MultilineOption)) &&
            text.contains(
                QRegularExpression("^PPid:\\s+" + QString::number(parent) + "$", QRegularExpression::MultilineOption)))
            found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return found;
}

// Ended, and waiting for its parent (init, once its own has gone) to reap it.
bool isZombie(pid_t pid)
{
    QFile status("/proc/" + QString::number(pid) + "/status");
    return status.open(QIODevice::ReadOnly) && QString::fromUtf8(status.readAll()).contains("State:\tZ");
}

// The NFC bridges this process has started that are still there, running
// or not yet reaped.
int bridgesLeft() { return int(bridgesOf(::getpid()).size()); }

// A program this process starts (as the window starts the setup helper),
// running until the object ends.
class Child {
public:
    Child()
    {
        char sleep[] = "sleep", seconds[] = "60";
        char *argv[] = {sleep, seconds, nullptr};
        if (posix_spawnp(&m_pid, "sleep", nullptr, nullptr, argv, environ) != 0)
            m_pid = -1;
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool started() const { return m_pid > 0; }
    // Which of targets it has a descriptor on. Right after posix_spawn it
    // may still have those its exec closes.
    QStringList holds(const QStringList &targets) const
    {
        QStringList held;
        for (const auto &[fd, target] : descriptorTargets(std::to_string(m_pid)))
            if (targets.contains(target))
                held << target;
        return held;
    }

private:
    pid_t m_pid = -1;
};

}  // namespace

class NfcReader : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        init();
        // How many commands the chip gets before the first switch of its
        // field (the library's probe and libnfc's open), so that a fault
        // can be kept for that switch.
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        const Opened o = openUntimed();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QVERIFY(emu.waitForLine("rf field on"));
        closecomm(o.handle);
        const QStringList commands = commandsIn(emu.lines());
        m_beforeField = int(commands.indexOf("rf field on"));
        QVERIFY2(m_beforeField > 0, qPrintable(commands.join('|')));
    }
    void init()
    {
        qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(kTimeoutMs));
        qunsetenv("RFDLL_TRACE");
        // libnfc's complaints about the faults the tests make, off (libnfc
        // reads this at each message).
        qputenv("LIBNFC_LOG_LEVEL", "0");
    }

    // The PN532 where it is among other ports, the lowest port with a reader
    // of either kind winning; power on and off switch its field.
    void foundWhereItIs_data()
    {
        QTest::addColumn<QStringList>("ports");  // "pn532", "ours", "silent", or "link:NAME" (a PN532, by a link)
        QTest::addColumn<int>("expectedPort");
        QTest::addColumn<bool>("pn532Wins");
        QTest::addColumn<int>("maxMs");

        const int connect = kUntimedTimeoutMs + kLibnfcOpenBoundMs;
        QTest::newRow("alone") << QStringList{"pn532"} << 0 << true << kLibnfcOpenBoundMs;
        // Asked all at once: one deadline for the silent ports, not eight.
        QTest::newRow("behind 8 silent ports") << (QStringList(8, "silent") << "pn532") << 8 << true << connect;
        QTest::newRow("behind one of ours") << QStringList{"ours", "pn532"} << 0 << false << kLibnfcOpenBoundMs;
        // Ours answers in one round trip, the chip in two: the lower port wins all the same.
        QTest::newRow("ahead of one of ours") << QStringList{"pn532", "ours"} << 0 << true << kLibnfcOpenBoundMs;
        QTest::newRow("behind silent ports, ahead of ours")
            << QStringList{"silent", "silent", "pn532", "ours"} << 2 << true << connect;
        QTest::newRow("by a link") << QStringList{"link:reader"} << 0 << true << kLibnfcOpenBoundMs;
    }
    void foundWhereItIs()
    {
        QFETCH(QStringList, ports);
        QFETCH(int, expectedPort);
        QFETCH(bool, pn532Wins);
        QFETCH(int, maxMs);

        QTemporaryDir dir;
        std::vector<std::unique_ptr<VirtualReader>> emus;
        VirtualReader *chip = nullptr, *ours = nullptr;
        QStringList paths;
        for (const QString &p : ports) {
            QStringList args;
            QString link;
            if (p == "pn532" || p.startsWith("link:"))
                args << "--pn532";
            if (p == "silent")
                args << "--silent";
            if (p.startsWith("link:"))
                args << "--link" << (link = dir.filePath(p.mid(5)));
            emus.push_back(std::make_unique<VirtualReader>(args));
            QVERIFY(emus.back()->started());
            paths << (link.isEmpty() ? emus.back()->path() : link);
            if (args.contains("--pn532"))
                chip = emus.back().get();
            if (p == "ours")
                ours = emus.back().get();
        }
        usePorts(paths);

        QElapsedTimer clock;
        clock.start();
        const Opened o = openUntimed();
        const qint64 took = clock.elapsed();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QCOMPARE(o.port, expectedPort);
        QVERIFY2(took <= maxMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));

        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QCOMPARE(turn_off(o.handle), RFDLL_OK);
        if (pn532Wins) {
            QVERIFY(chip->waitForLine("rf field on"));
            QVERIFY(chip->waitForLine("rf field off"));
            QVERIFY(!ours || !ours->lines().contains("power on"));
        } else {
            QVERIFY(ours->waitForLine("power off"));
            QVERIFY(chip->waitForLine("port closed"));
            QVERIFY(!chip->lines().contains("rf field on"));
        }
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        for (const QString &path : paths)
            QCOMPARE(descriptorsOn(path), 0);  // every port let go, by us and by libnfc
    }

    // Such a reader has no beeper: its own code, and nothing sent.
    void noBeeper()
    {
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        const Opened o = openUntimed();
        QVERIFY(o.handle > 0);
        QCOMPARE(dv_beep(o.handle, 1), RFDLL_E_NOT_SUPPORTED);
        QCOMPARE(dv_beep(o.handle, 0), RFDLL_E_BAD_ARGUMENT);
        QCOMPARE(turn_on(o.handle), RFDLL_OK);  // a command after them: they sent nothing before it
        QVERIFY(emu.waitForLine("rf field on"));
        QCOMPARE(commandsIn(emu.lines()).mid(m_beforeField), QStringList{"rf field on"});
        closecomm(o.handle);
    }

    // Each fault of the chip gives its code for the switch of the field,
    // within the deadline; a hang-up lets the port go at once.
    void faults_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("expected");

        // A reply that comes after the deadline: libnfc waits for it anew
        // once the chip's ACK has come, past the deadline, so the bridge is
        // stopped and the connection is gone (see below).
        QTest::newRow("silent") << QStringList{"--silent"} << kTimeoutMs << RFDLL_E_TIMEOUT;
        // libnfc's own command timeout is the library's deadline, as it is at the call.
        QTest::newRow("silent, 1 s deadline") << QStringList{"--silent"} << 1000 << RFDLL_E_TIMEOUT;
        QTest::newRow("late reply") << QStringList{"--delay=600"} << kTimeoutMs << RFDLL_E_TIMEOUT;
        QTest::newRow("garbage") << QStringList{"--garbage"} << kTimeoutMs << RFDLL_E_BAD_REPLY;
        QTest::newRow("bad checksum") << QStringList{"--bad-crc"} << kTimeoutMs << RFDLL_E_BAD_REPLY;
        QTest::newRow("no ACK") << QStringList{"--no-ack"} << kTimeoutMs << RFDLL_E_BAD_REPLY;
        // libnfc takes the chip's error frame for an I/O error like any
        // reply it cannot use.
        QTest::newRow("refused") << QStringList{"--refuse"} << kTimeoutMs << RFDLL_E_BAD_REPLY;
        QTest::newRow("hang-up") << QStringList{"--hangup-after=%1"} << kTimeoutMs << RFDLL_E_IO;
    }
    void faults()
    {
        QFETCH(QStringList, args);
        QFETCH(int, timeoutMs);
        QFETCH(int, expected);
        const QString after = QString::number(m_beforeField);
        for (QString &a : args)
            a.replace("%1", after);
        VirtualReader emu(QStringList{"--pn532", "--faults-after", after} + args);
        usePorts({emu.path()});
        const Opened o = openUntimed();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(timeoutMs));  // read at each call

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(turn_on(o.handle), expected);
        const qint64 took = clock.elapsed();
        QVERIFY2(took <= timeoutMs + kMarginMs, qPrintable(QString::number(took)));
        if (expected == RFDLL_E_TIMEOUT)
            QVERIFY2(took >= timeoutMs - 1, qPrintable(QString::number(took)));  // it did wait that long
        // Gone (a hang-up, or a bridge stopped at the deadline): the port let
        // go at once by us and by libnfc, and later calls fail at once.
        // Otherwise still connected.
        if (expected == RFDLL_E_IO || descriptorsOn(emu.path()) == 0) {
            QVERIFY(expected == RFDLL_E_IO || expected == RFDLL_E_TIMEOUT);
            QCOMPARE(descriptorsOn(emu.path()), 0);
            clock.restart();
            QCOMPARE(turn_off(o.handle), RFDLL_E_IO);
            QCOMPARE(dv_beep(o.handle, 1), RFDLL_E_IO);
            QVERIFY2(clock.elapsed() < kTimeoutMs, qPrintable(QString::number(clock.elapsed())));
        }
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        QCOMPARE(descriptorsOn(emu.path()), 0);
    }

    // A port whose chip misbehaves from the start is no reader, and is left
    // as it was found. Only a chip that passes the probe gets as far as
    // libnfc, which then says why it fails on standard error.
    void faultsAtConnect_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("libnfcAsked");

        QTest::newRow("silent") << QStringList{"--silent"} << false;
        QTest::newRow("late reply") << QStringList{"--delay=600"} << false;
        QTest::newRow("garbage") << QStringList{"--garbage"} << false;
        QTest::newRow("bad checksum") << QStringList{"--bad-crc"} << false;
        QTest::newRow("no ACK") << QStringList{"--no-ack"} << false;
        QTest::newRow("hang-up") << QStringList{"--hangup-after=0"} << false;
        QTest::newRow("silent after the probe") << QStringList{"--faults-after=2", "--silent"} << true;
    }
    // libnfc's words go to the trace, never to standard error.
    void faultsAtConnect()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, libnfcAsked);
        VirtualReader emu(QStringList{"--pn532"} + args);
        usePorts({emu.path()});
        setTerminalLike(emu.path());
        const termios before = Look(emu.path()).settings();
        qputenv("LIBNFC_LOG_LEVEL", "1");
        QTemporaryDir dir;
        qputenv("RFDLL_TRACE", dir.filePath("trace").toLocal8Bit());
        QElapsedTimer clock;
        clock.start();
        int32_t port = 77;
        CaughtStderr caught;
        const int32_t result = auto_open(&port);
        const QString said = caught.text();
        qunsetenv("RFDLL_TRACE");
        QFile traced(dir.filePath("trace"));
        QVERIFY(traced.open(QIODevice::ReadOnly));
        // A chip that goes silent after the probe holds libnfc's open past
        // the bound: the bridge is stopped.
        QCOMPARE(result, libnfcAsked ? RFDLL_E_TIMEOUT : RFDLL_E_NO_READER);
        const int maxMs = libnfcAsked ? kOpenBoundMs + kMarginMs : kTimeoutMs + kMarginMs;
        QVERIFY2(clock.elapsed() <= maxMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(said, QString());
        QCOMPARE(QString::fromUtf8(traced.readAll()).contains("through libnfc"), libnfcAsked);
        QCOMPARE(port, 77);
        QCOMPARE(descriptorsOn(emu.path()), 0);
        if (!args.contains("--hangup-after=0"))
            QVERIFY(sameSettings(Look(emu.path()).settings(), before));
    }

    // The hostile chip: whatever it does to libnfc (an abort, PowerDown sent
    // again for ever, a reply that trickles in, silence, the error frame at
    // any step of libnfc's open), the call keeps its bound, and the process,
    // its descriptors and the port are as they were: no descriptor or child
    // left, the port's lock and settings given back.
    void hostileChip_data()
    {
        QTest::addColumn<QStringList>(
            "args");  // rfemu's, besides --pn532; %B: the commands before the field's first switch
        QTest::addColumn<QString>("call");  // "connect", "power on" or "close" (after a connect)
        QTest::addColumn<QList<int>>("expected");
        QTest::addColumn<QString>("traced");  // a line of the trace that says what happened, or empty

        const QList<int> timeout{RFDLL_E_TIMEOUT}, io{RFDLL_E_IO};
        const QString aborted = "libnfc ended by signal 6 (Aborted) during PowerDown";
        QTest::newRow("PowerDown status 0x80, at close")
            << QStringList{"--powerdown-status=128"} << "close" << io << aborted;
        QTest::newRow("PowerDown status 0x40, at close")
            << QStringList{"--powerdown-status=64"} << "close" << timeout << "";
        QTest::newRow("trickle, power on") << QStringList{"--faults-after=%B", "--trickle=150"} << "power on" << timeout
                                           << "libnfc did not return in time";
        QTest::newRow("long trickle, power on")
            << QStringList{"--faults-after=%B", "--trickle=190"} << "power on" << timeout << "";
        QTest::newRow("trickle, close") << QStringList{"--faults-after=%B", "--trickle=150"} << "close" << timeout
                                        << "";
        QTest::newRow("trickle after the probe")
            << QStringList{"--faults-after=2", "--trickle=150"} << "connect" << timeout << "";
        QTest::newRow("long trickle after the probe")
            << QStringList{"--faults-after=2", "--trickle=190"} << "connect" << timeout << "";
        QTest::newRow("silence after the probe")
            << QStringList{"--faults-after=2", "--silent"} << "connect" << timeout << "";
        const QStringList libnfcOpen{"SAMConfiguration", "the line test", "GetFirmwareVersion", "SetParameters"};
        for (int k = 0; k < libnfcOpen.size(); ++k)
            QTest::addRow("error frame at %s", qPrintable(libnfcOpen[k]))
                << QStringList{"--faults-after=" + QString::number(2 + k), "--error-frame"} << "connect"
                << QList<int>{RFDLL_E_NO_READER} << "libnfc: ";  // its complaint, from its standard error
    }
    void hostileChip()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, call);
        QFETCH(QList<int>, expected);
        QFETCH(QString, traced);
        for (QString &a : args)
            a.replace("%B", QString::number(m_beforeField));
        QTemporaryDir dir;
        const QString traceFile = dir.filePath("trace");
        qputenv("RFDLL_TRACE", traceFile.toLocal8Bit());
        qputenv("LIBNFC_LOG_LEVEL", "1");
        VirtualReader emu(QStringList{"--pn532"} + args);
        QVERIFY(emu.started());
        usePorts({emu.path()});
        setTerminalLike(emu.path());
        const termios before = Look(emu.path()).settings();
        // (A trace file stays open until the next connect.)
        const auto descriptors = [] {
            const std::map<int, QString> all = descriptorTargets();
            return std::count_if(all.begin(), all.end(), [](const auto &d) {
                return !d.second.endsWith("/trace") && !d.second.endsWith("/trace (deleted)") &&
                       !d.second.startsWith("/proc/");
            });
        };
        const auto descriptorsBefore = descriptors();
        CaughtStderr caught;

        Opened o;
        if (call != "connect") {
            o = openUntimed();
            QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
            qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(kTimeoutMs));  // the call's bound, from it
        }
        QElapsedTimer clock;
        clock.start();
        int32_t result = 0;
        int boundMs = kCallBoundMs;
        if (call == "connect") {
            // The chip's answers to the probe, and libnfc's first ones, come
            // within a deadline far from the edge; the bound follows from it.
            // Silence outlasts the bound only at the short deadline: at the
            // long one, libnfc's own timeouts give up on the chip first.
            const int timeoutMs = args.contains("--silent") ? kTimeoutMs : kUntimedTimeoutMs;
            qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(timeoutMs));
            o = openReader();
            result = o.handle;
            boundMs = openBoundMs(timeoutMs);
        } else if (call == "power on") {
            result = turn_on(o.handle);
        } else {
            result = closecomm(o.handle);
        }
        const qint64 took = clock.elapsed();
        QVERIFY2(expected.contains(result),
                 qPrintable(QString::number(result) + "; the chip's log: " + emu.lines().join('|')));
        QVERIFY2(took <= boundMs + kBoundSlackMs,
                 qPrintable(QStringLiteral("took %1 ms, bound %2 ms").arg(took).arg(boundMs)));
        if (call == "power on") {
            // Stopped at the bound, the connection is gone: later calls fail
            // at once. (On a busy machine a trickled byte can come late
            // enough for libnfc's own timeout, and the connection stays.)
            clock.restart();
            if (descriptorsOn(emu.path()) == 0) {
                QCOMPARE(turn_off(o.handle), RFDLL_E_IO);
                QVERIFY2(clock.elapsed() < kTimeoutMs, qPrintable(QString::number(clock.elapsed())));
            }
            closecomm(o.handle);
            QVERIFY2(clock.elapsed() <= kCallBoundMs + kBoundSlackMs, qPrintable(QString::number(clock.elapsed())));
        }
        QCOMPARE(caught.text(), QString());  // libnfc's words went to the trace

        QCOMPARE(descriptorsOn(emu.path()), 0);
        QCOMPARE(descriptors(), descriptorsBefore);
        QCOMPARE(bridgesLeft(), 0);
        const Look after(emu.path());
        QVERIFY(!after.locked());
        QVERIFY(!after.exclusive());
        QVERIFY(sameSettings(after.settings(), before));
        qunsetenv("RFDLL_TRACE");
        if (!traced.isEmpty()) {
            QFile f(traceFile);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QString trace = QString::fromUtf8(f.readAll());
            QVERIFY2(trace.contains(traced), qPrintable(trace));
        }
    }

    // A host that has SIGCHLD ignored (its children reaped by the kernel)
    // keeps it so, and its calls still end as they should.
    void hostIgnoresSigchld()
    {
        struct sigaction ignore {
        }, before{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ignore, &before);
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        const Opened o = openUntimed();
        const int32_t on = turn_on(o.handle);
        const int32_t closed = closecomm(o.handle);
        struct sigaction after {};
        sigaction(SIGCHLD, &before, &after);
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QCOMPARE(on, RFDLL_OK);
        QCOMPARE(closed, RFDLL_OK);
        QVERIFY(after.sa_handler == SIG_IGN);  // left as the host set it
        QCOMPARE(descriptorsOn(emu.path()), 0);
    }

    // The NFC bridge lives as long as its host: it outlives the thread
    // that connected (the parent-death signal comes when that thread ends,
    // and is then no reason to go), and ends when the host is killed.
    void bridgeLivesAsLongAsItsHost()
    {
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        Opened o;
        std::thread([&o] { o = openUntimed(); }).join();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);

        int ready[2];
        QVERIFY(::pipe2(ready, O_CLOEXEC) == 0);
        const pid_t host = fork();
        if (host == 0) {
            const Opened c = openUntimed();
            const char said = c.handle > 0 ? 'y' : 'n';
            (void)!::write(ready[1], &said, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char said = 0;
        QVERIFY(::read(ready[0], &said, 1) == 1);
        ::close(ready[0]);
        const std::vector<pid_t> bridges = bridgesOf(host);
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
        QCOMPARE(said, 'y');
        QCOMPARE(bridges.size(), std::size_t(1));
        QTRY_VERIFY_WITH_TIMEOUT(::kill(bridges.front(), 0) != 0 || isZombie(bridges.front()), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(descriptorsOn(emu.path()), 0, 5000);
    }

    // A child that the host forked while connected holds copies of the
    // bridge's socket, so that the socket does not end with the host: the
    // bridge still ends when the host is killed (its parent has gone), while
    // the child lives on.
    void bridgeEndsWithItsHostWhileAChildHoldsItsSocket()
    {
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        int ready[2];
        QVERIFY(::pipe2(ready, O_CLOEXEC) == 0);
        const pid_t host = fork();
        if (host == 0) {
            const Opened c = openUntimed();
            const pid_t child = fork();
            if (child == 0)
                for (;;)
                    ::pause();
            const pid_t said[2] = {c.handle > 0 ? 1 : 0, child};
            (void)!::write(ready[1], said, sizeof said);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        pid_t said[2] = {};
        QVERIFY(::read(ready[0], said, sizeof said) == sizeof said);
        ::close(ready[0]);
        const pid_t child = said[1];
        const std::vector<pid_t> bridges = bridgesOf(host);
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
        const auto gone = [&] {
            return bridges.size() == 1 && (::kill(bridges.front(), 0) != 0 || isZombie(bridges.front()));
        };
        const bool ended = QTest::qWaitFor(gone, 5000);
        const bool childLived = child > 0 && ::kill(child, 0) == 0;
        if (child > 0)
            ::kill(child, SIGKILL);
        if (!ended && bridges.size() == 1)
            ::kill(bridges.front(), SIGKILL);
        QCOMPARE(said[0], pid_t(1));
        QCOMPARE(bridges.size(), std::size_t(1));
        QVERIFY(childLived);
        QVERIFY2(ended, "the bridge outlived its host");
    }

    // A chip that answers the probe, then hangs up or fails while libnfc
    // opens it and sets it up: libnfc gives a device all the same once its
    // line test has passed, but there is no reader to connect, and the port
    // is let go (as it was found, where it is still there).
    void failsWhileLibnfcOpens_data()
    {
        QTest::addColumn<QStringList>("args");
        // The probe gives the chip two commands, then libnfc's open gives it
        // four (libnfc 1.8: SAMConfiguration, the line test,
        // GetFirmwareVersion, SetParameters).
        const QStringList libnfcOpen{"SAMConfiguration", "the line test", "GetFirmwareVersion", "SetParameters"};
        for (int k = 0; k < libnfcOpen.size(); ++k)
            QTest::addRow("hang-up at %s", qPrintable(libnfcOpen[k]))
                << QStringList{"--hangup-after=" + QString::number(2 + k)};
        QTest::newRow("silent from GetFirmwareVersion on") << QStringList{"--faults-after=4", "--silent"};
        QTest::newRow("garbage from GetFirmwareVersion on") << QStringList{"--faults-after=4", "--garbage"};
    }
    void failsWhileLibnfcOpens()
    {
        QFETCH(QStringList, args);
        VirtualReader emu(QStringList{"--pn532"} + args);
        usePorts({emu.path()});
        setTerminalLike(emu.path());
        const termios before = Look(emu.path()).settings();
        QElapsedTimer clock;
        clock.start();
        int32_t port = 77;
        const int32_t result = auto_open(&port);
        QVERIFY2(result == RFDLL_E_NO_READER || result == RFDLL_E_TIMEOUT, qPrintable(QString::number(result)));
        QVERIFY2(clock.elapsed() <= kOpenBoundMs + kMarginMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(port, 77);
        QCOMPARE(descriptorsOn(emu.path()), 0);
        if (emu.lines().contains("hang up"))
            return;
        QVERIFY(sameSettings(Look(emu.path()).settings(), before));
        QVERIFY(!Look(emu.path()).locked());
    }

    // Unplugged: the handle fails from then on, the port is free at once,
    // and the chip plugged in again is connected anew.
    void unplugThenReplug()
    {
        auto first =
            std::make_unique<VirtualReader>(QStringList{"--pn532", "--hangup-after", QString::number(m_beforeField)});
        usePorts({first->path()});
        const Opened o = openUntimed();
        QVERIFY(o.handle > 0);
        QCOMPARE(turn_on(o.handle), RFDLL_E_IO);
        QCOMPARE(first->waitForExit(), 0);
        QCOMPARE(descriptorsOn(first->path()), 0);

        VirtualReader second({"--pn532"});
        usePorts({second.path()});
        const Opened again = openUntimed();
        QVERIFY2(again.handle > 0, qPrintable(QString::number(again.handle)));
        QVERIFY(again.handle != o.handle);
        QCOMPARE(turn_off(o.handle), RFDLL_E_IO);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        QCOMPARE(turn_on(again.handle), RFDLL_OK);
        QVERIFY(second.waitForLine("rf field on"));
        QCOMPARE(closecomm(again.handle), RFDLL_OK);
    }

    // A chip unplugged and plugged in again on its link is taken back by the
    // same handle, whether a command saw it go or not: its port as at
    // connect, free, the probe's PN532 check with the firmware it had, then
    // libnfc's open and the command, all within auto_open's bound (the
    // take-back counts as the command's open). Another firmware, a reader of
    // our protocol, or a port another program holds is left alone: the
    // command fails with RFDLL_E_IO, the port is let go, no command reaches it.
    void chipComesBack_data()
    {
        QTest::addColumn<QStringList>("back");  // rfemu's arguments when it comes back
        QTest::addColumn<bool>("noticed");      // a command failed while it was away
        QTest::addColumn<bool>("held");         // another program has the port when it is back
        QTest::addColumn<int>("expected");      // the next command's result on the old handle
        QTest::addColumn<QString>("traced");    // what the trace says of it, after "reader lost, "
        const QString taken = "taken back on <port>";
        const QString firmware = "not back (<port> has a PN532 with another firmware (IC 32, version %1, supports "
                                 "07, not IC 32, version 1.6, supports 07))";
        QTest::newRow("the same chip") << QStringList{"--pn532"} << true << false << RFDLL_OK << taken;
        QTest::newRow("the same chip, back before the next command")
            << QStringList{"--pn532"} << false << false << RFDLL_OK << taken;
        QTest::newRow("another firmware")
            << QStringList{"--pn532", "--firmware", "1.7"} << true << false << RFDLL_E_IO << firmware.arg("1.7");
        QTest::newRow("another firmware, before the next command")
            << QStringList{"--pn532", "--firmware", "2.6"} << false << false << RFDLL_E_IO << firmware.arg("2.6");
        QTest::newRow("a reader of our protocol")
            << QStringList{} << true << false << RFDLL_E_IO
            << "not back (<port> answered identify as a reader of our protocol, not a PN532)";
        // It answers the PN532 check, then nothing: libnfc's open is cut off
        // at the take-back's deadline, and the port let go.
        QTest::newRow("silent once libnfc opens it")
            << QStringList{"--pn532", "--faults-after", "2", "--silent"} << true << false << RFDLL_E_IO
            << "not back (libnfc did not open it: ";
        QTest::newRow("held by another program")
            << QStringList{"--pn532"} << true << true << RFDLL_E_IO << "not back (<port> is held by another program";
    }
    void chipComesBack()
    {
        QFETCH(QStringList, back);
        QFETCH(bool, noticed);
        QFETCH(bool, held);
        QFETCH(int, expected);
        QFETCH(QString, traced);
        Replug r;
        const QString &link = r.link;
        const QString file = r.dir.filePath("trace.txt");
        qputenv("RFDLL_TRACE", file.toLocal8Bit());
        replug(r, {"--pn532"}, back, noticed, openUntimed);
        if (QTest::currentTestFailed())
            return;
        const Opened &o = r.opened;
        const std::unique_ptr<VirtualReader> &emu = r.emu;
        std::unique_ptr<OtherProcess> holder;
        if (held) {
            holder = std::make_unique<OtherProcess>(emu->path(), OtherProcess::Open);
            QVERIFY(holder->ready());
        }

        // The chip's answers to the take-back come within a deadline far
        // from the edge; the bound follows from it. Silence is cut off at the
        // short deadline, as at a connect.
        const int timeoutMs = back.contains("--silent") ? kTimeoutMs : kUntimedTimeoutMs;
        qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(timeoutMs));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(turn_on(o.handle), expected);
        const qint64 took = clock.elapsed();
        QVERIFY2(took <= openBoundMs(timeoutMs) + kBoundSlackMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));
        if (expected == RFDLL_OK) {
            QVERIFY(emu->waitForLine("rf field on"));
            QCOMPARE(turn_off(o.handle), RFDLL_OK);
            QVERIFY(emu->waitForLine("rf field off"));
            QCOMPARE(openReader().handle, o.handle);  // auto_open finds the connection it has
        } else {
            QVERIFY(!emu->lines().contains("rf field on"));
            QVERIFY(!emu->lines().contains("power on"));
            QCOMPARE(descriptorsOn(emu->path()), 0);
        }
        if (holder) {  // once the other program lets it go, it is taken back
            holder.reset();
            QCOMPARE(turn_on(o.handle), RFDLL_OK);
            QVERIFY(emu->waitForLine("rf field on"));
        }
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        QCOMPARE(descriptorsOn(emu->path()), 0);
        QVERIFY(!Look(emu->path()).locked());

        const std::optional<QByteArray> written = finishedTrace(file);
        QVERIFY(written);
        const QString trace = QString::fromUtf8(*written);
        const QString line =
            "power on, handle " + QString::number(o.handle) + ": reader lost, " + traced.replace("<port>", link);
        QVERIFY2(trace.contains(line), qPrintable(line + "\nnot in:\n" + trace));
    }

    // An unplugged chip's call fails within its deadline also while another
    // thread's connect waits for libnfc to open a chip that has gone silent:
    // letting the gone one go does not wait for that.
    void goneWhileAnotherOpens()
    {
        VirtualReader gone({"--pn532", "--hangup-after", QString::number(m_beforeField)});
        VirtualReader slow({"--pn532", "--faults-after=2", "--silent"});
        usePorts({gone.path()});
        const Opened o = openUntimed();
        QVERIFY(o.handle > 0);
        usePorts({slow.path()});
        // Silence outlasts the connect's bound only at the short deadline
        // (at a long one, libnfc's own timeouts give up on the chip first).
        qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(kTimeoutMs));
        int32_t other = 0;
        std::thread connect([&other] {
            int32_t port = -1;
            other = auto_open(&port);
        });
        const bool opening = slow.waitForLine("sam configuration normal (no reply)");  // libnfc's first command
        QElapsedTimer clock;
        clock.start();
        const int32_t on = turn_on(o.handle);
        const qint64 took = clock.elapsed();
        connect.join();
        QVERIFY(opening);
        QCOMPARE(on, RFDLL_E_IO);
        QVERIFY2(took <= kTimeoutMs + kMarginMs, qPrintable(QString::number(took)));
        QCOMPARE(other, RFDLL_E_TIMEOUT);  // the silent chip's open, stopped at the bound
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
    }

    // A connection's calls wait only for that connection: while another
    // thread's connect waits for libnfc to open a chip that stalls, a
    // connected reader that the connect's probe has just asked over (it is
    // on the list after the chip, so the chip wins) takes its calls at once,
    // and the first of them after the probe is answered, also where the
    // reader is slow to answer the probe: the late answer is no reply to
    // that command.
    void callsWhileAnotherOpens_data()
    {
        QTest::addColumn<QStringList>("chip");   // rfemu's arguments for the chip whose open stalls
        QTest::addColumn<QStringList>("asked");  // rfemu's arguments for the connected reader
        QTest::addColumn<QString>("call");       // on the connected reader: "power on" or "close"
        const QStringList silent{"--pn532", "--faults-after=2", "--silent"};
        const QStringList trickle{"--pn532", "--faults-after=2", "--trickle=150"};
        const QStringList ours, slowOurs{"--delay=300"}, pn532{"--pn532"}, slowPn532{"--pn532", "--delay=200"};
        QTest::newRow("ours, silent chip, power on") << silent << ours << "power on";
        QTest::newRow("ours, silent chip, close") << silent << ours << "close";
        QTest::newRow("ours, trickling chip, power on") << trickle << ours << "power on";
        QTest::newRow("ours, trickling chip, close") << trickle << ours << "close";
        // The chip wins before the reader has answered the probe: its answer
        // comes during the first command.
        QTest::newRow("ours answering late, power on") << silent << slowOurs << "power on";
        QTest::newRow("a PN532, power on") << silent << pn532 << "power on";
        QTest::newRow("a PN532, close") << silent << pn532 << "close";
        QTest::newRow("a PN532 answering late, power on") << silent << slowPn532 << "power on";
    }
    void callsWhileAnotherOpens()
    {
        QFETCH(QStringList, chip);
        QFETCH(QStringList, asked);
        QFETCH(QString, call);
        VirtualReader reader(asked), slow(chip);
        usePorts({reader.path()});
        const Opened o = openUntimed();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        usePorts({slow.path(), reader.path()});
        // A deadline far from the edge for the probe's answers; the chip's
        // stall in libnfc's open then lasts well over a second.
        qputenv("RFDLL_TIMEOUT_MS", "1000");
        std::atomic<bool> openOver = false;
        int32_t other = 0;
        std::thread connect([&] {
            int32_t port = -1;
            other = auto_open(&port);
            openOver = true;
        });
        // The probe's two commands to the chip, then libnfc's first: the
        // probe is over, and the open stalls.
        QElapsedTimer wait;
        wait.start();
        while (commandsIn(slow.lines()).size() < 3 && !openOver && wait.elapsed() < 10000)
            QTest::qWait(1);
        const bool opening = !openOver && commandsIn(slow.lines()).size() >= 3;
        QElapsedTimer clock;
        clock.start();
        const int32_t result = call == "power on" ? turn_on(o.handle) : closecomm(o.handle);
        const bool beforeTheOpen = !openOver;  // returned while the other connect still waited for libnfc
        const qint64 took = clock.elapsed();
        connect.join();
        QVERIFY2(opening, qPrintable("the chip's log: " + slow.lines().join('|')));
        QVERIFY2(result == RFDLL_OK,
                 qPrintable(QString::number(result) + "; the reader's log: " + reader.lines().join('|')));
        QVERIFY2(beforeTheOpen, qPrintable(QStringLiteral("it waited for the other connect: %1 ms").arg(took)));
        QVERIFY2(other == RFDLL_E_TIMEOUT || other == RFDLL_E_NO_READER, qPrintable(QString::number(other)));
        if (call == "power on") {
            const QString done = asked.contains("--pn532") ? "rf field on" : "power on";
            QVERIFY(reader.waitForLine(asked.filter("--delay").isEmpty() ? done : done + " (late reply)"));
            QCOMPARE(closecomm(o.handle), RFDLL_OK);
        }
        QCOMPARE(descriptorsOn(reader.path()), 0);
        QCOMPARE(descriptorsOn(slow.path()), 0);
    }

    // While connected the port is locked against other programs but not
    // exclusive (libnfc opens it again itself); closecomm frees it, with its
    // settings as they were, and the chip asleep.
    void closecommFreesThePort()
    {
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        setTerminalLike(emu.path());
        const Look other(emu.path());
        QVERIFY(other.opened());
        const termios before = other.settings();

        const Opened o = openUntimed();
        QVERIFY(o.handle > 0);
        QVERIFY(other.locked());
        QVERIFY(!other.exclusive());
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        QCOMPARE(descriptorsOn(emu.path()), 1);  // the test's own
        QVERIFY(!other.locked());
        QVERIFY(sameSettings(other.settings(), before));
        QVERIFY(emu.waitForLine("power down"));
        QCOMPARE(closecomm(o.handle), RFDLL_E_BAD_HANDLE);
    }

    // A program started while connected inherits none of the connection's
    // descriptors (libnfc's on the port and its pipes among them): else it
    // would hold the port after closecomm, and the next connect would find
    // the port held by that program.
    void startedProgramInheritsNothing()
    {
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        const std::map<int, QString> before = descriptorTargets();
        const Opened o = openUntimed();
        QVERIFY(o.handle > 0);
        QStringList added;
        for (const auto &[fd, target] : descriptorTargets())
            if ((!before.count(fd) || before.at(fd) != target) && !target.startsWith("/proc/"))
                added << target;
        // Ours; libnfc's is in the NFC bridge, with the other end of the
        // socket and the pipe that the library keeps.
        QVERIFY2(added.count(emu.path()) == 1, qPrintable(added.join(' ')));

        const Child child;
        QVERIFY(child.started());
        QTRY_COMPARE_WITH_TIMEOUT(child.holds(added), QStringList(), 3000);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        const Opened again = openUntimed();
        QVERIFY2(again.handle > 0, qPrintable(QString::number(again.handle)));
        QCOMPARE(closecomm(again.handle), RFDLL_OK);
    }

    // A second connect asks the chip over the connection it has, and gives
    // the same handle; libnfc goes on driving it.
    void secondConnectFindsTheConnection()
    {
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        const Opened a = openUntimed();
        QVERIFY(a.handle > 0);
        const Opened b = openUntimed();
        QCOMPARE(b.handle, a.handle);
        QCOMPARE(b.port, 0);
        QCOMPARE(turn_on(b.handle), RFDLL_OK);
        QVERIFY(emu.waitForLine("rf field on"));
        QCOMPARE(emu.lines().count("port opened"), 2);  // ours and libnfc's, once each
        QCOMPARE(closecomm(a.handle), RFDLL_OK);
    }

    // The trace says which kind was found where, what was asked, and what
    // libnfc answered.
    void trace()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("trace.txt");
        qputenv("RFDLL_TRACE", file.toLocal8Bit());
        VirtualReader emu({"--pn532", "--faults-after", QString::number(m_beforeField + 1), "--silent"});
        usePorts({emu.path()});
        const Opened o = openUntimed();
        QVERIFY(o.handle > 0);
        qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(kTimeoutMs));
        turn_on(o.handle);
        turn_off(o.handle);
        dv_beep(o.handle, 1);
        closecomm(o.handle);
        const std::optional<QByteArray> written = finishedTrace(file);
        QVERIFY(written);
        const QString trace = QString::fromUtf8(*written);
        const QString h = QString::number(o.handle);
        const QStringList expected{
            "<port> -> 55 55 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF 03 FD D4 14 01 17 00 ",
            "<port> PN532 found: firmware 1.6",
            "<port> opening pn532_uart:<port> through libnfc",
            "<port> PN532 on port 0, open through libnfc as pn532_uart:<port>, handle <h>",
            "<port> power on, handle <h>, RF field on through libnfc: done",
            "<port> power off, handle <h>, RF field off through libnfc: failed, RFDLL_E_TIMEOUT: no reply within "
            "200 ms; libnfc said: Timeout",
            "<port> beep, handle <h>: failed, RFDLL_E_NOT_SUPPORTED: not supported by this reader",
            "<port> close, handle <h>"};
        for (QString pattern : expected) {
            pattern = QRegularExpression::escape(pattern)
                          .replace(QRegularExpression::escape("<port>"), QRegularExpression::escape(emu.path()))
                          .replace(QRegularExpression::escape("<h>"), h);
            const QRegularExpression line("^\\S+Z " + pattern, QRegularExpression::MultilineOption);
            QVERIFY2(trace.contains(line), qPrintable(pattern + "\nnot in:\n" + trace));
        }
    }

    // A bridge whose libnfc writes to its standard error without end (a
    // stand-in for the bridge, beside a copy of the library): the connect
    // still ends by its deadline, and the trace keeps only a few of the
    // lines. Without a bound the library read and traced the flood for as
    // long as it came, past the call's end, and the trace grew by the gigabyte.
    void bridgeThatFloodsItsStandardError()
    {
        QTemporaryDir dir;
        const QString library = dir.filePath("librfdll.so"), bridge = dir.filePath("rfnfcbridge");
        QVERIFY(QFile::copy(RFDLL_PATH, library));
        {
            QFile script(bridge);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nexec yes 'pn53x: a line that libnfc says again and again' >&2\n");
        }
        QVERIFY(QFile::setPermissions(bridge, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                  QFile::ExeOther));
        void *copy = ::dlopen(qPrintable(library), RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(copy, ::dlerror());
        const auto open = reinterpret_cast<int32_t (*)(int32_t *)>(::dlsym(copy, "auto_open"));
        QVERIFY(open);
        const QString file = dir.filePath("trace.txt");
        qputenv("RFDLL_TRACE", file.toLocal8Bit());
        VirtualReader emu({"--pn532"});
        usePorts({emu.path()});
        int32_t port = -1;
        QElapsedTimer clock;
        clock.start();
        const int32_t handle = open(&port);
        const qint64 took = clock.elapsed();
        qunsetenv("RFDLL_TRACE");
        // Not a test of time: the bound is far from the call's own (well
        // under a second), and the fault made it minutes.
        QVERIFY2(took < 20000, qPrintable(QStringLiteral("took %1 ms").arg(took)));
        QVERIFY2(handle <= 0, qPrintable(QString::number(handle)));
        const std::optional<QByteArray> written = finishedTrace(file);
        QVERIFY(written);
        QVERIFY2(written->size() < 1024 * 1024, qPrintable(QString::number(written->size())));
        QVERIFY(written->contains("libnfc: pn53x: a line that libnfc says again and again"));
        QVERIFY(written->contains("libnfc: more lines than"));
        // The copy stays loaded: the library keeps its tables for the
        // process's life, and unloaded they would be leaks.
    }

    // Without a trace the library says nothing on standard error: libnfc
    // is only asked to open a port where the probe found a PN532, so it has
    // nothing to complain of.
    void quietOnStandardError()
    {
        qputenv("LIBNFC_LOG_LEVEL", "1");  // libnfc's default: its errors
        // Not a test of time: the PN532 answers within a deadline far from
        // the edge on a busy machine (the silent port waits it out).
        qputenv("RFDLL_TIMEOUT_MS", "2000");
        VirtualReader silent({"--silent"}), garbage({"--garbage"}), emu({"--pn532"});
        usePorts({silent.path(), garbage.path(), emu.path()});
        CaughtStderr caught;
        const Opened o = openReader();
        const int32_t on = turn_on(o.handle), off = turn_off(o.handle), beep = dv_beep(o.handle, 1);
        const int32_t closed = closecomm(o.handle);
        const QString said = caught.text();
        QCOMPARE(o.port, 2);
        QCOMPARE(on, RFDLL_OK);
        QCOMPARE(off, RFDLL_OK);
        QCOMPARE(beep, RFDLL_E_NOT_SUPPORTED);
        QCOMPARE(closed, RFDLL_OK);
        QCOMPARE(said, QString());
    }

private:
    int m_beforeField = 0;
};

QTEST_GUILESS_MAIN(NfcReader)
#include "test_nfcreader.moc"
