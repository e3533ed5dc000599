// The reader library over real pseudo-terminals: the virtual reader, or a
// small responder inside the test for replies the reader never sends. What
// the trace says of it is in test_trace.cpp.
#include "frame.h"
#include "otherprocess.h"
#include "porttest.h"
#include "replug.h"
#include "responder.h"
#include "rfdll.h"
#include "virtualreader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kTimeoutMs = 200;
constexpr int kMarginMs = 500;  // scheduling slack on a busy machine; never a speed target

// The deadline of a call whose time is not what a test checks: far from
// the edge of a machine whose cores are busy with other work.
constexpr int kUntimedTimeoutMs = 2000;

void useTimeout(int ms) { qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(ms)); }

// The ports that a test of settings can list.
struct Candidates {
    QString reader, second;  // two virtual readers
    QString stranger;        // something that answers, but is no reader
    QString silent;          // a virtual reader that never answers
};
using PickPorts = std::function<QStringList(const Candidates &)>;

// The name of a lock file in /var/lock, from the port's terminal and the
// link listed for it.
using LockName = std::function<QString(const QString &terminal, const QString &link)>;

// What the other process does while we connect.
enum class Then { Stays, Ends, EndsUnreaped };

// How many descriptors of the processes this one may look into (its own,
// and its NFC bridge's) are on path, also once the device has gone.
int descriptorsOfAnyProcessOn(const QString &path)
{
    int n = 0;
    std::error_code ec;
    for (const auto &process : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code fdError;
        for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            const QString target = QString::fromStdString(std::filesystem::read_symlink(fd.path(), linkError).string());
            n += target == path || target == path + " (deleted)";
        }
    }
    return n;
}

// For each of this process's threads that the library runs to watch for
// hang-ups: how many times it has been switched to so far.
QList<qint64> watcherSwitches()
{
    QList<qint64> switches;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        QFile comm(QString::fromStdString((task.path() / "comm").string()));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "rfdll-hangwatch")
            continue;
        QFile status(QString::fromStdString((task.path() / "status").string()));
        qint64 n = 0;
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.contains("ctxt_switches:"))
                    n += line.split(':').last().trimmed().toLongLong();
        switches.append(n);
    }
    return switches;
}

// The task folder of the library's hang-up watching thread, or empty.
std::filesystem::path watcherTask()
{
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        QFile comm(QString::fromStdString((task.path() / "comm").string()));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "rfdll-hangwatch")
            return task.path();
    }
    return {};
}

// The wake-up descriptor the watching thread waits on, read from the
// poll() it is asleep in (the first of its set); -1 while it is not asleep.
int watcherWakeUp()
{
    QFile syscall(QString::fromStdString((watcherTask() / "syscall").string()));
    if (!syscall.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = syscall.readAll().trimmed().split(' ');
    // poll() (7) with a timeout of -1, or ppoll() (271) with none.
    const bool forEver = fields.size() >= 4 && ((fields[0] == "7" && fields[3].startsWith("0xffffffff")) ||
                                                (fields[0] == "271" && fields[3] == "0x0"));
    if (!forEver)
        return -1;
    bool ok = false;
    const auto *set = reinterpret_cast<const pollfd *>(fields[1].toULongLong(&ok, 16));
    return ok && set ? set[0].fd : -1;
}

// The CPU time the watching thread has had so far, in milliseconds.
qint64 watcherCpuMs()
{
    QFile stat(QString::fromStdString((watcherTask() / "stat").string()));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toLongLong() + fields[12].toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

termios settingsOf(const QString &path)
{
    termios t{};
    const int fd = ::open(qPrintable(path), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    tcgetattr(fd, &t);
    ::close(fd);
    return t;
}

}  // namespace

class ReaderLib : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        useTimeout(kTimeoutMs);
        qunsetenv("RFDLL_TRACE");
    }

    void everyCommandReachesTheReader()
    {
        VirtualReader emu;
        QVERIFY(emu.started());
        usePorts({emu.path()});

        const Opened o = openReader();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QCOMPARE(o.port, 0);
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QCOMPARE(dv_beep(o.handle, 1), RFDLL_OK);
        QCOMPARE(turn_off(o.handle), RFDLL_OK);
        QCOMPARE(dv_beep(o.handle, 3), RFDLL_OK);
        QCOMPARE(turn_off(o.handle), RFDLL_OK);  // the reader keeps its state
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        QVERIFY(emu.waitForLine("port closed"));
        QCOMPARE(emu.lines(), (QStringList{"port opened", "identify", "power on", "beep", "power off", "beep 3",
                                           "power off (was off)", "port closed"}));
    }

    // Each fault of the reader gives its own failure, within the deadline.
    void readerFaults_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("maxMs");

        const int late = kTimeoutMs + kMarginMs;
        QTest::newRow("silent") << QStringList{"--silent", "--faults-after", "1"} << kTimeoutMs << RFDLL_E_TIMEOUT
                                << late;
        QTest::newRow("garbage") << QStringList{"--garbage", "--faults-after", "1"} << kTimeoutMs << RFDLL_E_BAD_REPLY
                                 << late;
        QTest::newRow("bad CRC") << QStringList{"--bad-crc", "--faults-after", "1"} << kTimeoutMs << RFDLL_E_BAD_REPLY
                                 << late;
        QTest::newRow("reply too late") << QStringList{"--delay", "400", "--faults-after", "1"} << kTimeoutMs
                                        << RFDLL_E_TIMEOUT << late;
        QTest::newRow("slow, in time") << QStringList{"--delay", "50", "--faults-after", "1"} << kTimeoutMs << RFDLL_OK
                                       << late;
        QTest::newRow("refused") << QStringList{"--refuse"} << kTimeoutMs << RFDLL_E_REFUSED << late;
        // An unplug fails the command at once, long before a 5 s deadline.
        QTest::newRow("unplugged") << QStringList{"--hangup-after", "1"} << 5000 << RFDLL_E_IO << 1500;
    }
    void readerFaults()
    {
        QFETCH(QStringList, args);
        QFETCH(int, timeoutMs);
        QFETCH(int, expected);
        QFETCH(int, maxMs);

        VirtualReader emu(args);
        QVERIFY(emu.started());
        usePorts({emu.path()});
        useTimeout(timeoutMs);
        const Opened o = openReader();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));

        QElapsedTimer clock;
        clock.start();
        const int32_t result = turn_on(o.handle);
        const qint64 took = clock.elapsed();
        QCOMPARE(result, expected);
        QVERIFY2(took <= maxMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));
        // A line that has failed stays safe to close, once.
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        QCOMPARE(closecomm(o.handle), RFDLL_E_BAD_HANDLE);
    }

    // The reader on the fifth candidate, after an absent path, a device that
    // is no terminal, and two ports that never answer.
    void readerFoundAmongOtherPorts()
    {
        VirtualReader quiet1({"--silent"}), quiet2({"--silent"}), emu;
        QVERIFY(quiet1.started() && quiet2.started() && emu.started());
        usePorts({"/nonexistent/ttyUSB0", "/dev/null", quiet1.path(), quiet2.path(), emu.path()});

        QElapsedTimer clock;
        clock.start();
        const Opened o = openReader();
        const qint64 took = clock.elapsed();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QCOMPARE(o.port, 4);
        QVERIFY2(took <= kTimeoutMs + kMarginMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        // The ports that lost were closed again.
        QVERIFY(quiet1.waitForLine("port closed"));
        QVERIFY(quiet2.waitForLine("port closed"));
    }

    // After an unplug the handle stays until closecomm, but the port is let
    // go at once (so that the system can give it to the reader when it is
    // plugged in again), and connecting again works.
    void unpluggedPortIsLetGo()
    {
        auto first = std::make_unique<VirtualReader>(QStringList{"--hangup-after", "1"});
        const QString path = first->path();
        usePorts({path});
        const Opened o = openReader();
        QVERIFY(o.handle > 0);
        QVERIFY(descriptorsOn(path) > 0);
        QCOMPARE(turn_on(o.handle), RFDLL_E_IO);
        QCOMPARE(descriptorsOn(path), 0);
        QCOMPARE(first->waitForExit(), 0);

        VirtualReader second;
        usePorts({second.path()});
        const Opened again = openReader();
        QVERIFY2(again.handle > 0, qPrintable(QString::number(again.handle)));
        QVERIFY(again.handle != o.handle);
        // At once: the old line is gone, and a new terminal that took its
        // path is the new handle's.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(turn_off(o.handle), RFDLL_E_IO);
        QVERIFY(clock.elapsed() < kTimeoutMs);
        if (second.path() == path)  // the same device again: the live connection is the one found
            QCOMPARE(openReader().handle, again.handle);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        QCOMPARE(turn_on(again.handle), RFDLL_OK);  // closing the dead one left the new one alone
        QCOMPARE(closecomm(again.handle), RFDLL_OK);
    }

    // A reader that has gone and comes back on its link is taken back by
    // the same handle, within the command's deadline, whether a command saw
    // it go or not. Anything else found there is left alone: the command
    // fails with RFDLL_E_IO, the port is let go again, and the reader gets
    // no command.
    void readerComesBack_data()
    {
        QTest::addColumn<QStringList>("back");  // rfemu's arguments when it comes back
        QTest::addColumn<bool>("noticed");      // a command failed while it was away
        QTest::addColumn<QString>("obstacle");  // "held": another program has the port; "ours": a new handle has it
        QTest::addColumn<int>("expected");      // the next command's result on the old handle
        QTest::newRow("the same reader") << QStringList{} << true << "" << RFDLL_OK;
        QTest::newRow("the same reader, back before the next command") << QStringList{} << false << "" << RFDLL_OK;
        QTest::newRow("a PN532") << QStringList{"--pn532"} << true << "" << RFDLL_E_IO;
        QTest::newRow("a PN532, before the next command") << QStringList{"--pn532"} << false << "" << RFDLL_E_IO;
        QTest::newRow("a device that answers noise") << QStringList{"--garbage"} << true << "" << RFDLL_E_IO;
        QTest::newRow("held by another program") << QStringList{} << true << "held" << RFDLL_E_IO;
        QTest::newRow("connected again by auto_open") << QStringList{} << true << "ours" << RFDLL_E_IO;
    }
    void readerComesBack()
    {
        QFETCH(QStringList, back);
        QFETCH(bool, noticed);
        QFETCH(QString, obstacle);
        QFETCH(int, expected);
        Replug r;
        replug(r, {}, back, noticed, openReader);
        if (QTest::currentTestFailed())
            return;
        const Opened &o = r.opened;
        const std::unique_ptr<VirtualReader> &emu = r.emu;
        std::unique_ptr<OtherProcess> holder;
        Opened other;
        if (obstacle == "held") {
            holder = std::make_unique<OtherProcess>(emu->path(), OtherProcess::Open);
            QVERIFY(holder->ready());
        } else if (obstacle == "ours") {
            other = openReader();
            QVERIFY(other.handle > 0 && other.handle != o.handle);
        }

        // A reader taken back answers within the deadline (a long one, as
        // the machine may be busy); what is not taken costs one at most.
        constexpr int kSlowMs = 2000;
        const int deadline = expected == RFDLL_OK ? kSlowMs : kTimeoutMs;
        useTimeout(deadline);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(turn_on(o.handle), expected);
        const qint64 took = clock.elapsed();
        QVERIFY2(took <= deadline + kMarginMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));
        if (expected == RFDLL_OK) {
            QCOMPARE(dv_beep(o.handle, 1), RFDLL_OK);
            QVERIFY(emu->waitForLine("beep"));
            QCOMPARE(emu->lines().mid(0, 3), (QStringList{"port opened", "identify", "power on"}));
            QCOMPARE(openReader().handle, o.handle);  // auto_open finds the connection it has
        } else {
            QVERIFY(!emu->lines().contains("power on"));
            QVERIFY(!emu->lines().contains("rf field on"));
            if (obstacle != "ours")
                QCOMPARE(descriptorsOn(emu->path()), 0);
        }
        if (holder) {  // once the other program lets it go, it is taken back
            holder.reset();
            useTimeout(kSlowMs);
            QCOMPARE(turn_on(o.handle), RFDLL_OK);
            QVERIFY(emu->waitForLine("power on"));
        }
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        if (other.handle > 0) {
            QCOMPARE(turn_on(other.handle), RFDLL_OK);  // the old handle left the new one alone
            QCOMPARE(closecomm(other.handle), RFDLL_OK);
        }
        QCOMPARE(descriptorsOn(emu->path()), 0);
    }

    // While a lost reader stays away, each command fails at once, without a
    // byte to any port (the other port listed is not asked), and closecomm
    // frees the handle at once.
    void lostReaderStaysAway()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("reader");
        VirtualReader bystander;
        QVERIFY(bystander.started());
        usePorts({link, bystander.path()});
        auto emu = std::make_unique<VirtualReader>(QStringList{"--link", link});
        QVERIFY(emu->started());
        const Opened o = openReader();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QVERIFY(bystander.waitForLine("port closed"));
        emu->stop();
        useTimeout(5000);  // "at once" is long before this deadline
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(turn_on(o.handle), RFDLL_E_IO);
            QCOMPARE(dv_beep(o.handle, 1), RFDLL_E_IO);
        }
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        const qint64 took = clock.elapsed();
        constexpr int kAtOnceMs = 500;  // ten calls and a close on a busy machine, a tenth of one deadline
        QVERIFY2(took < kAtOnceMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));
        QCOMPARE(turn_on(o.handle), RFDLL_E_BAD_HANDLE);
        // Opened once, by the connect (whose identify it may log after the close).
        QCOMPARE(bystander.lines().count("port opened"), 1);
        QVERIFY(!bystander.lines().contains("power on") && !bystander.lines().contains("beep"));
    }

    // A reader unplugged while no call is under way: the library lets its
    // node go by itself, at once (a node still open keeps its name taken,
    // and the adapter would come back under another), and the PN532's
    // bridge with it; the next command fails as after any unplug. While
    // idle, the one thread that watches for that is never woken.
    void idleHangUpLetsGo_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("reader") << QStringList{};
        QTest::newRow("PN532") << QStringList{"--pn532"};
    }
    void idleHangUpLetsGo()
    {
        constexpr int kLetGoMs = 10000;  // "at once", on a machine busy with other work
        QFETCH(QStringList, args);
        VirtualReader emu(args), second;
        QVERIFY(emu.started() && second.started());
        const QString path = emu.path();
        useTimeout(kUntimedTimeoutMs);
        usePorts({path});
        const Opened o = openReader();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        usePorts({second.path()});
        const Opened other = openReader();
        QVERIFY2(other.handle > 0, qPrintable(QString::number(other.handle)));
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QVERIFY(descriptorsOn(path) > 0);

        // A child forked meanwhile has no such thread: closing its copy of
        // the line does not wait for one, a connect of its own starts its
        // own, its end stops that one, and the parent's goes on watching.
        VirtualReader childs;
        QVERIFY(childs.started());
        const pid_t child = fork();
        if (child == 0) {
            usePorts({childs.path()});
            int32_t port = -1;
            const int32_t own = auto_open(&port);
            const bool ok = closecomm(o.handle) == RFDLL_OK && own > 0 && turn_on(own) == RFDLL_OK;
            std::exit(ok ? 0 : 3);
        }
        int status = -1;
        const bool ended = QTest::qWaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, kLetGoMs);
        if (!ended) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        QVERIFY2(ended, "the forked child did not end");
        // (A leak checker may fail an exit() for what the test's own
        // framework leaves behind in the child; 3 is the child's own verdict.)
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) != 3);

        // One thread for every line, asleep: over half a second idle it is
        // not switched to once (what set it up is over long before that).
        QCOMPARE(watcherSwitches().size(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const QList<qint64> before = watcherSwitches();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        QCOMPARE(watcherSwitches(), before);

        emu.stop();  // the peer hangs up
        QVERIFY(QTest::qWaitFor([&] { return descriptorsOfAnyProcessOn(path) == 0; }, kLetGoMs));

        useTimeout(kTimeoutMs);
        QCOMPARE(turn_off(o.handle), RFDLL_E_IO);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        QCOMPARE(turn_on(other.handle), RFDLL_OK);  // the other line, still watched, is left alone
        QCOMPARE(closecomm(other.handle), RFDLL_OK);
    }

    // A program that closes a descriptor of the library's behind its back,
    // the watching thread's wake-up: the thread does not spin in poll() on
    // it (it did, at full speed, once a line had woken it), no close waits
    // for ever for it, and idle lines are still let go of.
    void watchOutlivesItsWakeUpClosed()
    {
        constexpr int kLetGoMs = 10000;  // "at once", on a machine busy with other work
        VirtualReader first, second, third;
        QVERIFY(first.started() && second.started() && third.started());
        useTimeout(kUntimedTimeoutMs);
        usePorts({first.path()});
        const Opened a = openReader();
        usePorts({second.path()});
        const Opened b = openReader();
        QVERIFY(a.handle > 0 && b.handle > 0);
        int wake = -1;
        QVERIFY(QTest::qWaitFor([&] { return (wake = watcherWakeUp()) >= 0; }, kLetGoMs));
        QCOMPARE(::close(wake), 0);

        first.stop();  // wakes the thread
        QVERIFY(QTest::qWaitFor([&] { return descriptorsOfAnyProcessOn(first.path()) == 0; }, kLetGoMs));
        const qint64 before = watcherCpuMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const qint64 spent = watcherCpuMs() - before;
        // Asleep, it has next to none; spinning, most of the half second.
        QVERIFY2(before >= 0 && spent < 100, qPrintable(QStringLiteral("%1 ms of CPU idle").arg(spent)));

        usePorts({third.path()});
        const Opened c = openReader();
        QVERIFY(c.handle > 0);
        third.stop();
        QVERIFY(QTest::qWaitFor([&] { return descriptorsOfAnyProcessOn(third.path()) == 0; }, kLetGoMs));
        useTimeout(kTimeoutMs);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(closecomm(a.handle), RFDLL_OK);
        QCOMPARE(closecomm(b.handle), RFDLL_OK);
        QCOMPARE(closecomm(c.handle), RFDLL_OK);
        QVERIFY2(clock.elapsed() < kLetGoMs, qPrintable(QString::number(clock.elapsed())));
    }

    void lowestAnsweringPortWins()
    {
        VirtualReader first, second;
        QVERIFY(first.started() && second.started());
        usePorts({first.path(), second.path()});
        const Opened o = openReader();
        QCOMPARE(o.port, 0);
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QVERIFY(first.waitForLine("power on"));
        QVERIFY(second.waitForLine("port closed"));
        QVERIFY(!second.lines().contains("power on"));
        closecomm(o.handle);
    }

    void noReader_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<int>("expected");
        QTest::newRow("no ports listed") << QStringList{":"} << RFDLL_E_NO_PORTS;
        QTest::newRow("absent") << QStringList{"/nonexistent/ttyUSB0"} << RFDLL_E_NO_READER;
        QTest::newRow("not a device") << QStringList{"/etc/passwd"} << RFDLL_E_NO_READER;
        QTest::newRow("not a terminal") << QStringList{"/dev/null"} << RFDLL_E_NO_READER;
    }
    void noReader()
    {
        QFETCH(QStringList, ports);
        QFETCH(int, expected);
        usePorts(ports);
        int32_t port = 77;
        QCOMPARE(auto_open(&port), expected);
        QCOMPARE(port, 77);  // written only on success
    }

    void silentReaderFailsWithinDeadline()
    {
        VirtualReader emu({"--silent"});
        usePorts({emu.path()});
        QElapsedTimer clock;
        clock.start();
        int32_t port = 0;
        QCOMPARE(auto_open(&port), RFDLL_E_NO_READER);
        QVERIFY(clock.elapsed() <= kTimeoutMs + kMarginMs);
        QVERIFY(clock.elapsed() >= kTimeoutMs - 1);  // it did wait for an answer
        QVERIFY(emu.waitForLine("port closed"));     // nothing left open
    }

    // A port that another open file holds is skipped, not taken over.
    void heldPortIsSkipped()
    {
        VirtualReader emu;
        usePorts({emu.path()});
        const int other = ::open(qPrintable(emu.path()), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(other >= 0);
        QCOMPARE(flock(other, LOCK_EX | LOCK_NB), 0);
        int32_t port = 0;
        QCOMPARE(auto_open(&port), RFDLL_E_NO_READER);
        ::close(other);
        QVERIFY(!emu.lines().contains("identify"));

        const Opened o = openReader();  // free again
        QVERIFY(o.handle > 0);
        closecomm(o.handle);
    }

    // Connecting again to a reader we already hold gives the same handle.
    void secondOpenReusesTheConnection()
    {
        VirtualReader emu;
        usePorts({emu.path()});
        const Opened a = openReader();
        const Opened b = openReader();
        QVERIFY(a.handle > 0);
        QCOMPARE(b.handle, a.handle);
        QCOMPARE(b.port, 0);
        QCOMPARE(turn_on(b.handle), RFDLL_OK);
        QCOMPARE(closecomm(a.handle), RFDLL_OK);
        QCOMPARE(closecomm(b.handle), RFDLL_E_BAD_HANDLE);
    }

    void invalidHandles_data()
    {
        QTest::addColumn<int>("handle");
        QTest::newRow("-1") << -1;
        QTest::newRow("0") << 0;
        QTest::newRow("-7") << -7;
        QTest::newRow("min") << INT_MIN;
        QTest::newRow("never issued") << 123456;
        QTest::newRow("closed") << 0;  // replaced by a handle closed below
    }
    void invalidHandles()
    {
        QFETCH(int, handle);
        VirtualReader emu;
        usePorts({emu.path()});
        int32_t bad = handle;
        if (QByteArray(QTest::currentDataTag()) == "closed") {
            bad = openReader().handle;
            QCOMPARE(closecomm(bad), RFDLL_OK);
        }
        const Opened o = openReader();
        QVERIFY(o.handle > 0);
        QVERIFY(o.handle != bad);  // handles are not reused

        const qsizetype before = emu.lines().size();
        QCOMPARE(turn_on(bad), RFDLL_E_BAD_HANDLE);
        QCOMPARE(turn_off(bad), RFDLL_E_BAD_HANDLE);
        QCOMPARE(dv_beep(bad, 1), RFDLL_E_BAD_HANDLE);
        QCOMPARE(closecomm(bad), RFDLL_E_BAD_HANDLE);
        QTest::qWait(50);
        QCOMPARE(emu.lines().size(), before);   // no port was touched
        QCOMPARE(turn_on(o.handle), RFDLL_OK);  // and the open one still works
        closecomm(o.handle);
    }

    void badArguments()
    {
        QCOMPARE(auto_open(nullptr), RFDLL_E_BAD_ARGUMENT);
        VirtualReader emu;
        usePorts({emu.path()});
        const Opened o = openReader();
        QCOMPARE(dv_beep(o.handle, 0), RFDLL_E_BAD_ARGUMENT);
        QCOMPARE(dv_beep(o.handle, 256), RFDLL_E_BAD_ARGUMENT);
        QCOMPARE(dv_beep(o.handle, 255), RFDLL_OK);
        closecomm(o.handle);
    }

    // Replies no virtual reader sends, from a responder inside the test.
    void replies_data()
    {
        QTest::addColumn<int>("expected");
        QTest::addColumn<std::function<std::vector<std::vector<uint8_t>>(const rfproto::Frame &)>>("answer");
        using Pieces = std::vector<std::vector<uint8_t>>;
        QTest::newRow("proper") << RFDLL_OK
                                << std::function([](const rfproto::Frame &r) { return Pieces{properReply(r)}; });
        QTest::newRow("garbage first") << RFDLL_OK << std::function([](const rfproto::Frame &r) {
            return Pieces{{0x00, 0xA5, 0x40, 0xA5, 0x02, 0x13}, properReply(r)};
        });
        QTest::newRow("split") << RFDLL_OK << std::function([](const rfproto::Frame &r) {
            const auto whole = properReply(r);
            return Pieces{{whole.begin(), whole.begin() + 3}, {}, {whole.begin() + 3, whole.end()}};
        });
        QTest::newRow("wrong sequence") << RFDLL_E_BAD_REPLY << std::function([](const rfproto::Frame &r) {
            rfproto::Frame other = r;
            other.seq = uint16_t(r.seq + 1);
            return Pieces{properReply(other)};
        });
        QTest::newRow("late reply to an earlier request first")
            << RFDLL_OK << std::function([](const rfproto::Frame &r) {
                   rfproto::Frame earlier = r;
                   earlier.seq = uint16_t(r.seq - 1);
                   return Pieces{properReply(earlier), properReply(r)};
               });
        QTest::newRow("only a late reply to an earlier request")
            << RFDLL_E_TIMEOUT << std::function([](const rfproto::Frame &r) {
                   rfproto::Frame earlier = r;
                   earlier.seq = uint16_t(r.seq - 300);
                   return Pieces{properReply(earlier)};
               });
        QTest::newRow("wrong command") << RFDLL_E_BAD_REPLY << std::function([](const rfproto::Frame &r) {
            rfproto::Frame other = r;
            other.command = rfproto::kPowerOff;
            return Pieces{properReply(other)};
        });
        QTest::newRow("echo") << RFDLL_E_BAD_REPLY << std::function([](const rfproto::Frame &r) {
            return Pieces{rfproto::encode(r.seq, r.command, r.payload)};
        });
        QTest::newRow("no status") << RFDLL_E_BAD_REPLY << std::function([](const rfproto::Frame &r) {
            return Pieces{rfproto::encode(r.seq, r.command | rfproto::kReplyBit)};
        });
        QTest::newRow("half a reply") << RFDLL_E_BAD_REPLY << std::function([](const rfproto::Frame &r) {
            const auto whole = properReply(r);
            return Pieces{{whole.begin(), whole.begin() + 4}};
        });
        QTest::newRow("unknown command") << RFDLL_E_REFUSED << std::function([](const rfproto::Frame &r) {
            return Pieces{reply(r, rfproto::kUnknownCommand)};
        });
    }
    void replies()
    {
        QFETCH(int, expected);
        using Answer = std::function<std::vector<std::vector<uint8_t>>(const rfproto::Frame &)>;
        QFETCH(Answer, answer);
        Responder responder([&](const rfproto::Frame &request, int index) {
            if (index == 0)
                return std::vector<std::vector<uint8_t>>{properReply(request)};  // the identify
            return answer(request);
        });
        usePorts({responder.path()});
        useTimeout(kUntimedTimeoutMs);
        const Opened o = openReader();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        // Only a timeout is timed; a reply is waited for far from the edge.
        const int timeoutMs = expected == RFDLL_E_TIMEOUT ? kTimeoutMs : kUntimedTimeoutMs;
        useTimeout(timeoutMs);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(turn_on(o.handle), expected);
        QVERIFY2(clock.elapsed() <= timeoutMs + kMarginMs, qPrintable(QString::number(clock.elapsed())));
        closecomm(o.handle);
    }

    // A command that timed out, then closecomm and a connect at once: the
    // reader's late answer to that command arrives during the new identify.
    // It answers something of the closed connection, and the reader is
    // still found. The command's deadline is short, the connects' far from
    // the edge: the responder, busy with its pauses, answers the new
    // identify only after the late reply.
    void lateReplyToAClosedConnection()
    {
        using Pieces = std::vector<std::vector<uint8_t>>;
        Responder responder([](const rfproto::Frame &request, int index) {
            if (index != 1)
                return Pieces{properReply(request)};
            Pieces late(11);  // 330 ms of pauses, past the command's deadline
            late.push_back(properReply(request));
            return late;
        });
        usePorts({responder.path()});
        useTimeout(kUntimedTimeoutMs);
        const Opened first = openReader();
        QVERIFY(first.handle > 0);
        useTimeout(kTimeoutMs);
        QCOMPARE(turn_on(first.handle), RFDLL_E_TIMEOUT);
        QCOMPARE(closecomm(first.handle), RFDLL_OK);
        useTimeout(kUntimedTimeoutMs);
        const Opened again = openReader();
        QVERIFY2(again.handle > 0, qPrintable(QString::number(again.handle)));
        QCOMPARE(turn_on(again.handle), RFDLL_OK);
        QCOMPARE(closecomm(again.handle), RFDLL_OK);
    }

    // The five functions leave errno as the caller had it, whether they
    // succeed or fail; a host that looks at errno for its own calls around
    // them is not misled.
    void errnoLeftAlone()
    {
        VirtualReader emu({"--silent", "--faults-after", "3"});
        usePorts({"/nonexistent/ttyUSB0", "/etc/passwd", emu.path()});
        int32_t handle = 0, port = 0;
        const std::vector<std::pair<const char *, std::function<int32_t()>>> calls = {
            {"auto_open", [&] { return handle = auto_open(&port); }},
            {"turn_on", [&] { return turn_on(handle); }},
            {"dv_beep", [&] { return dv_beep(handle, 1); }},
            {"turn_off, no reply", [&] { return turn_off(handle); }},
            {"closecomm", [&] { return closecomm(handle); }},
            {"turn_on, closed", [&] { return turn_on(handle); }},
            {"auto_open, nothing to try",
             [&] {
                 usePorts({":"});
                 return auto_open(&port);
             }},
        };
        const std::vector<int32_t> expected = {1,        RFDLL_OK,           RFDLL_OK,        RFDLL_E_TIMEOUT,
                                               RFDLL_OK, RFDLL_E_BAD_HANDLE, RFDLL_E_NO_PORTS};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            errno = EDOM;
            const int32_t result = calls[i].second();
            const int after = errno;
            QVERIFY2(i == 0 ? result > 0 : result == expected[i], calls[i].first);
            QVERIFY2(after == EDOM, qPrintable(QStringLiteral("%1: errno %2").arg(calls[i].first).arg(after)));
        }
    }

    // A host with a timer signal every millisecond, not restarting system
    // calls: no call fails for being interrupted, and each keeps its one
    // deadline instead of starting it again at each interruption.
    void timerSignalsDuringCalls()
    {
        VirtualReader silent({"--silent"}), emu({"--silent", "--faults-after", "3"});
        usePorts({silent.path(), emu.path()});
        struct sigaction quiet {
        }, old{};
        quiet.sa_handler = [](int) {};
        sigaction(SIGALRM, &quiet, &old);  // no SA_RESTART
        itimerval every{{0, 1000}, {0, 1000}}, off{};
        setitimer(ITIMER_REAL, &every, nullptr);
        const auto restore = qScopeGuard([&] {
            setitimer(ITIMER_REAL, &off, nullptr);
            sigaction(SIGALRM, &old, nullptr);
        });

        QElapsedTimer clock;
        clock.start();
        const Opened o = openReader();  // the silent port first: the whole deadline
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QCOMPARE(o.port, 1);
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QCOMPARE(dv_beep(o.handle, 1), RFDLL_OK);
        clock.restart();
        QCOMPARE(turn_off(o.handle), RFDLL_E_TIMEOUT);
        const qint64 took = clock.elapsed();
        QVERIFY2(took >= kTimeoutMs - 1 && took <= kTimeoutMs + kMarginMs, qPrintable(QString::number(took)));
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
    }

    // A reader that identifies itself wrongly is not a reader.
    void wrongIdentityIsNoReader()
    {
        Responder responder([](const rfproto::Frame &request, int) {
            return std::vector<std::vector<uint8_t>>{reply(request, rfproto::kOk, {'X', 'Y'})};
        });
        usePorts({responder.path()});
        int32_t port = 0;
        QCOMPARE(auto_open(&port), RFDLL_E_NO_READER);
    }

    void callsFromSeveralThreads()
    {
        VirtualReader emu;
        usePorts({emu.path()});
        const Opened o = openReader();
        QVERIFY(o.handle > 0);
        std::atomic<int> failures = 0;
        auto work = [&] {
            for (int i = 0; i < 50; ++i)
                failures += turn_on(o.handle) != RFDLL_OK;
        };
        std::thread a(work), b(work);
        a.join();
        b.join();
        QCOMPARE(failures.load(), 0);
        closecomm(o.handle);
    }

    // A closecomm that runs beside other calls on the same port: a connect
    // during it neither takes the port for held by another program nor hands
    // out the handle being closed.
    void closeBesideOtherCalls_data()
    {
        QTest::addColumn<bool>("duringACommand");  // else during a connect that asks over the connection
        QTest::newRow("connect while the close waits for a command") << true;
        QTest::newRow("close while a connect asks over the connection") << false;
    }
    void closeBesideOtherCalls()
    {
        QFETCH(bool, duringACommand);
        useTimeout(1000);
        VirtualReader emu(duringACommand ? QStringList{"--delay", "400", "--faults-after", "1"} : QStringList{});
        VirtualReader quiet({"--silent"});
        usePorts({emu.path()});
        const Opened o = openReader();
        QVERIFY(o.handle > 0);

        int32_t other = 0, closed = -100;
        std::thread first, second;
        if (duringACommand) {
            first = std::thread([&] { turn_on(o.handle); });
            QVERIFY(emu.waitForLine("power on (late reply)"));
            second = std::thread([&] { closed = closecomm(o.handle); });
            QTest::qWait(100);  // the close is now waiting for the command
            other = openReader().handle;
        } else {
            usePorts({quiet.path(), emu.path()});  // the connect waits its deadline for the silent port
            first = std::thread([&] { other = openReader().handle; });
            QVERIFY(emu.waitForLine("identify"));
            QVERIFY(quiet.waitForLine("port opened"));
            closed = closecomm(o.handle);
        }
        first.join();
        if (second.joinable())
            second.join();
        QCOMPARE(closed, RFDLL_OK);
        if (other > 0) {  // a handle handed out is a live one
            QVERIFY(other != o.handle);
            QCOMPARE(turn_off(other), RFDLL_OK);
            closecomm(other);
        }
        if (duringACommand)
            QVERIFY2(other > 0, qPrintable(QString::number(other)));  // the port was free once closed
    }

    // One port listed twice, as a link and as itself, is one candidate: a
    // second connect finds the open connection again and it stays alive.
    void portListedTwiceIsOnePort_data()
    {
        QTest::addColumn<bool>("linkFirst");
        QTest::newRow("link, then the port") << true;
        QTest::newRow("the port, then the link") << false;
    }
    void portListedTwiceIsOnePort()
    {
        QFETCH(bool, linkFirst);
        QTemporaryDir dir;
        const QString link = dir.filePath("reader");
        VirtualReader emu({"--link", link});
        QVERIFY(emu.started());
        usePorts(linkFirst ? QStringList{link, emu.path()} : QStringList{emu.path(), link});
        const Opened a = openReader();
        QVERIFY2(a.handle > 0, qPrintable(QString::number(a.handle)));
        const Opened b = openReader();
        QCOMPARE(b.handle, a.handle);
        QCOMPARE(b.port, 0);
        QCOMPARE(turn_on(b.handle), RFDLL_OK);
        QCOMPARE(emu.lines().count("identify"), 2);  // asked once per connect
        QCOMPARE(closecomm(a.handle), RFDLL_OK);
    }

    // What another process does with a port decides whether it is taken: a
    // live holder keeps it, and what a process that has gone left behind
    // (an exclusive-mode flag, a lock file) does not.
    void otherProcesses_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<LockName>("lockFile");  // none if empty
        QTest::addColumn<bool>("lockBinary");
        QTest::addColumn<int>("then");
        QTest::addColumn<bool>("taken");

        const int stays = int(Then::Stays), ends = int(Then::Ends);
        const LockName none;
        const LockName ofTerminal = [](const QString &terminal, const QString &) { return lockNameOf(terminal); };
        const LockName ofLink = [](const QString &, const QString &link) {
            return "LCK.." + QFileInfo(link).fileName();
        };
        QTest::newRow("has it open") << int(OtherProcess::Open) << none << false << stays << false;
        QTest::newRow("has it locked") << int(OtherProcess::Lock) << none << false << stays << false;
        // Root opens a terminal in exclusive mode all the same; an ordinary
        // user cannot, and is told why (below).
        QTest::newRow("had it exclusive, then died")
            << int(OtherProcess::ExclusiveThenDie) << none << false << ends << (geteuid() == 0);
        QTest::newRow("lock file, live") << int(OtherProcess::Idle) << ofTerminal << false << stays << false;
        QTest::newRow("lock file by the link's name, binary, live")
            << int(OtherProcess::Idle) << ofLink << true << stays << false;
        QTest::newRow("lock file, its process gone") << int(OtherProcess::Idle) << ofTerminal << false << ends << true;
        QTest::newRow("lock file, its process ended, not yet reaped")
            << int(OtherProcess::Idle) << ofTerminal << false << int(Then::EndsUnreaped) << true;
    }
    void otherProcesses()
    {
        QFETCH(int, how);
        QFETCH(LockName, lockFile);
        QFETCH(bool, lockBinary);
        QFETCH(int, then);
        QFETCH(bool, taken);

        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("rftest%1").arg(getpid()));
        VirtualReader emu({"--link", link});
        QVERIFY(emu.started());
        usePorts({link});
        OtherProcess other(emu.path(), OtherProcess::How(how));
        QVERIFY(other.ready());
        const pid_t pid = other.pid();
        if (Then(then) == Then::Ends)
            other.release();
        if (Then(then) == Then::EndsUnreaped)
            other.endUnreaped();
        std::unique_ptr<LockFile> lock;
        if (lockFile) {
            lock = std::make_unique<LockFile>(lockFile(emu.path(), link), pid, lockBinary);
            QVERIFY(lock->made());
        }

        // A terminal left in exclusive mode stays so while its other side
        // is open, and only root may open it then: the trace says why an
        // ordinary user's connect left it.
        const bool leftExclusive = OtherProcess::How(how) == OtherProcess::ExclusiveThenDie && !taken;
        QTemporaryDir traceDir;
        const QString traceFile = traceDir.filePath("trace");
        if (leftExclusive)
            qputenv("RFDLL_TRACE", QFile::encodeName(traceFile));

        const Opened o = openReader();
        QCOMPARE(o.handle > 0, taken);
        QCOMPARE(emu.lines().contains("identify"), taken);  // a held port is not even asked
        if (leftExclusive) {
            QCOMPARE(o.handle, RFDLL_E_NO_READER);
            const std::optional<QByteArray> trace = finishedTrace(traceFile);
            QVERIFY(trace);
            QVERIFY2(trace->contains("held by another program: in exclusive mode, which only root can open"),
                     trace->constData());
            return;
        }
        if (taken) {
            QCOMPARE(turn_on(o.handle), RFDLL_OK);
            QCOMPARE(closecomm(o.handle), RFDLL_OK);
            return;
        }
        QCOMPARE(o.handle, RFDLL_E_NO_READER);
        lock.reset();
        other.release();
        const Opened again = openReader();  // free once the holder has gone
        QVERIFY2(again.handle > 0, qPrintable(QString::number(again.handle)));
        closecomm(again.handle);
    }

    // A port that is not kept gets its settings back: a modem or a console
    // that was probed is left as it was found, and so is the reader's port
    // after closecomm.
    void settingsRestored_data()
    {
        QTest::addColumn<PickPorts>("pick");  // the last is the port probed
        QTest::newRow("silent") << PickPorts([](const Candidates &c) { return QStringList{c.silent}; });
        QTest::newRow("not a reader") << PickPorts([](const Candidates &c) { return QStringList{c.stranger}; });
        QTest::newRow("lost to a lower port") << PickPorts([](const Candidates &c) {
            return QStringList{c.reader, c.second};
        });
        QTest::newRow("kept, then closed") << PickPorts([](const Candidates &c) { return QStringList{c.reader}; });
    }
    void settingsRestored()
    {
        QFETCH(PickPorts, pick);
        VirtualReader reader, second;
        Responder stranger([](const rfproto::Frame &request, int) {
            return std::vector<std::vector<uint8_t>>{reply(request, rfproto::kOk, {'X', 'Y'})};
        });
        VirtualReader silent({"--silent"});
        const QStringList ports = pick({reader.path(), second.path(), stranger.path(), silent.path()});
        const QString probed = ports.last();
        setTerminalLike(probed);
        const termios before = settingsOf(probed);
        usePorts(ports);
        const Opened o = openReader();
        closecomm(o.handle);
        QVERIFY(sameSettings(settingsOf(probed), before));
        QCOMPARE(cfgetospeed(&before), speed_t(B9600));  // the test's own settings did stick
    }

    // A child forked while connected shares the parent's line; its closecomm,
    // or its exit, lets its own copy go and leaves the parent's connection as
    // it was: the line's settings, its exclusive mode and its lock, and a
    // PN532 awake.
    void forkedChildLeavesTheConnectionAlone_data()
    {
        QTest::addColumn<bool>("pn532");
        QTest::addColumn<bool>("closes");     // else it ends by exit(), with its static objects destroyed
        QTest::addColumn<bool>("takenBack");  // the reader went and was taken back before the fork
        QTest::newRow("reader, child closes") << false << true << false;
        QTest::newRow("reader taken back, child closes") << false << true << true;
        QTest::newRow("PN532, child closes") << true << true << false;
        QTest::newRow("PN532, child exits") << true << false << false;
        QTest::newRow("PN532 taken back, child closes") << true << true << true;
    }
    void forkedChildLeavesTheConnectionAlone()
    {
        QFETCH(bool, pn532);
        QFETCH(bool, closes);
        QFETCH(bool, takenBack);
        QTemporaryDir dir;
        const QString link = dir.filePath("reader");
        const QStringList args = (pn532 ? QStringList{"--pn532"} : QStringList{}) + QStringList{"--link", link};
        auto emu = std::make_unique<VirtualReader>(args);
        usePorts({takenBack ? link : emu->path()});
        setTerminalLike(emu->path());
        const Opened o = openReader();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        if (takenBack) {
            emu.reset();
            emu = std::make_unique<VirtualReader>(args);
            setTerminalLike(emu->path());
            QCOMPARE(turn_on(o.handle), RFDLL_OK);
        }
        struct Line {
            termios settings{};
            int exclusive = -1;
            bool locked = false;
        };
        auto look = [&] {
            Line l;
            l.settings = settingsOf(emu->path());
            const int fd = ::open(qPrintable(emu->path()), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ioctl(fd, TIOCGEXCL, &l.exclusive);
            l.locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            return l;
        };
        const Line before = look();
        QVERIFY(before.locked);

        const pid_t child = fork();
        if (child == 0) {
            if (closes)
                _exit(closecomm(o.handle) == RFDLL_OK ? 0 : 1);
            std::exit(0);
        }
        int status = -1;
        QCOMPARE(waitpid(child, &status, 0), child);
        // (A leak checker may fail an exit() for what the test's own
        // framework leaves behind in the child; the status says it ran.)
        QVERIFY(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || !closes));

        const Line after = look();
        QVERIFY(sameSettings(after.settings, before.settings));
        QCOMPARE(after.exclusive, before.exclusive);
        QVERIFY(after.locked);
        QCOMPARE(turn_off(o.handle), RFDLL_OK);
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        if (pn532)
            QCOMPARE(emu->lines().count("power down"), 1);  // the parent's close, only
    }

    // A forked child's connect finds its parent's port held, as any other
    // program's: nothing is written to the parent's reader (no identify, no
    // PN532 wake-up), and the parent's handle is not handed out.
    void forkedChildFindsTheParentsPortHeld_data()
    {
        QTest::addColumn<bool>("pn532");
        QTest::addColumn<QString>("asked");  // what the reader logs when a connect asks it
        QTest::newRow("reader") << false << "identify";
        QTest::newRow("PN532") << true << "wake up";
    }
    void forkedChildFindsTheParentsPortHeld()
    {
        QFETCH(bool, pn532);
        QFETCH(QString, asked);
        VirtualReader emu(pn532 ? QStringList{"--pn532"} : QStringList{});
        QVERIFY(emu.started());
        usePorts({emu.path()});
        const Opened o = openReader();
        QVERIFY2(o.handle > 0, qPrintable(QString::number(o.handle)));
        const auto count = [&] { return emu.lines().count(asked); };
        const qsizetype before = count();
        const pid_t child = fork();
        if (child == 0) {
            int32_t port = -1;
            _exit(auto_open(&port) == RFDLL_E_NO_READER ? 0 : 1);
        }
        int status = -1;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child's connect did not find the port held");
        QCOMPARE(count(), before);
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
    }

    // A program that ends (exit()) with connections still open, as the
    // window does after a second "Connet Reader": each port is let go of,
    // out of exclusive mode, unlocked and with its settings as they were,
    // so that nobody else is kept out of it afterwards.
    void connectionsOpenAtExitAreLetGo()
    {
        VirtualReader first, second;
        QVERIFY(first.started() && second.started());
        setTerminalLike(first.path());
        setTerminalLike(second.path());
        const termios before = settingsOf(first.path());
        const pid_t child = fork();
        if (child == 0) {
            usePorts({first.path(), second.path()});
            int32_t port = -1;
            const int32_t a = auto_open(&port);
            usePorts({second.path()});
            const int32_t b = auto_open(&port);
            if (a <= 0 || b <= 0 || a == b)
                _exit(3);
            std::exit(0);
        }
        int status = -1;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) != 3);
        for (const VirtualReader *emu : {&first, &second}) {
            const int fd = ::open(qPrintable(emu->path()), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(fd >= 0);
            int exclusive = -1;
            ioctl(fd, TIOCGEXCL, &exclusive);
            const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            QCOMPARE(exclusive, 0);
            QVERIFY(!locked);
        }
        QVERIFY(sameSettings(settingsOf(first.path()), before));
    }

    // Calls on different connections do not wait for each other: while
    // other threads wait on silent readers, a good reader answers at once,
    // can be connected and closed, and closing a silent one waits only for
    // the call on it.
    void silentReadersHoldUpNoOtherConnection()
    {
        constexpr int kSlowMs = 2000;
        useTimeout(kSlowMs);
        VirtualReader good, late;
        std::vector<std::unique_ptr<VirtualReader>> silent;
        std::vector<int32_t> stuck;
        for (int i = 0; i < 3; ++i) {
            silent.push_back(std::make_unique<VirtualReader>(QStringList{"--silent", "--faults-after", "1"}));
            usePorts({silent.back()->path()});
            stuck.push_back(openReader().handle);
            QVERIFY(stuck.back() > 0);
        }
        usePorts({good.path()});
        const Opened o = openReader();
        QVERIFY(o.handle > 0);

        std::atomic<bool> stop = false;
        std::vector<std::thread> threads;
        for (int32_t h : stuck)
            threads.emplace_back([&stop, h] {
                while (!stop && turn_on(h) == RFDLL_E_TIMEOUT) {
                }
            });
        const auto joinAll = qScopeGuard([&] {
            stop = true;
            for (auto &t : threads)
                if (t.joinable())
                    t.join();
        });
        for (auto &emu : silent)
            QVERIFY(emu->waitForLine("power on (no reply)"));

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(turn_on(o.handle), RFDLL_OK);
        QCOMPARE(dv_beep(o.handle, 1), RFDLL_OK);
        usePorts({late.path()});
        const Opened other = openReader();
        QVERIFY(other.handle > 0);
        QCOMPARE(closecomm(other.handle), RFDLL_OK);
        QCOMPARE(closecomm(o.handle), RFDLL_OK);
        const qint64 took = clock.elapsed();
        QVERIFY2(took < kSlowMs / 2, qPrintable(QStringLiteral("waited %1 ms").arg(took)));

        stop = true;
        for (int32_t h : stuck)
            QCOMPARE(closecomm(h), RFDLL_OK);  // waits for the call on it, then it is gone
        for (auto &t : threads)
            t.join();
        for (int32_t h : stuck)
            QCOMPARE(turn_on(h), RFDLL_E_BAD_HANDLE);
    }
};

QTEST_GUILESS_MAIN(ReaderLib)
#include "test_readerlib.moc"
