// The wire trace: what it says of ports and commands, and that it never
// holds up a call nor ends the process, wherever RFDLL_TRACE points. For the
// latter each case runs the library in a child process (this program again,
// with kChildFlag) against the virtual reader, under a deadline: a trace
// that blocks shows as a child that hangs, one that raises SIGPIPE as a
// child killed by it.
#include "otherprocess.h"
#include "porttest.h"
#include "settings.h"
#include "rfdll.h"
#include "trace.h"
#include "virtualreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kTimeoutMs = 200;
constexpr int kMarginMs = 1000;          // scheduling slack on a busy machine; never a speed target
constexpr int kChildDeadlineMs = 10000;  // a child still running by then hangs
constexpr const char *kChildFlag = "--trace-child";
constexpr const char *kPendingFlag = "--sigpipe-pending";
constexpr const char *kThreadsFlag = "--trace-threads";
constexpr const char *kClosedFlag = "--stderr-closed";

// ---- the child: one connection through the five functions -----------------

int failures = 0;

void fail(const char *what, long value = 0)
{
    std::printf("child: %s (%ld)\n", what, value);
    ++failures;
}

bool pipeSignal(const sigset_t &set) { return sigismember(&set, SIGPIPE) == 1; }

// Opens the reader, powers it on and closes it, each call within the
// deadline; then checks that the library left the process's SIGPIPE
// disposition, signal mask, pending signals and standard error's flags as
// they were. With pending, the program itself has SIGPIPE blocked and
// pending before any call: that one is the program's and must stay.
int childMain(bool pending)
{
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    if (pending) {
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        raise(SIGPIPE);
    }
    struct sigaction dispositionBefore {};
    sigaction(SIGPIPE, nullptr, &dispositionBefore);
    sigset_t maskBefore;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    const int stderrFlags = fcntl(STDERR_FILENO, F_GETFL);

    using Clock = std::chrono::steady_clock;
    auto timed = [](const char *what, auto call) {
        const auto start = Clock::now();
        const int32_t result = call();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (ms > kTimeoutMs + kMarginMs)
            fail(what, long(ms));
        return result;
    };
    int32_t port = -1;
    const int32_t handle = timed("auto_open took ms", [&] { return auto_open(&port); });
    if (handle <= 0)
        fail("auto_open failed", handle);
    if (const int32_t r = timed("turn_on took ms", [&] { return turn_on(handle); }); r != RFDLL_OK)
        fail("turn_on failed", r);
    if (const int32_t r = closecomm(handle); r != RFDLL_OK)
        fail("closecomm failed", r);

    struct sigaction dispositionAfter {};
    sigaction(SIGPIPE, nullptr, &dispositionAfter);
    if (dispositionAfter.sa_handler != dispositionBefore.sa_handler)
        fail("SIGPIPE disposition changed");
    sigset_t maskAfter, pendingAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    if (pipeSignal(maskAfter) != pipeSignal(maskBefore))
        fail("SIGPIPE mask changed");
    sigpending(&pendingAfter);
    if (pipeSignal(pendingAfter) != pending)
        fail("SIGPIPE pending afterwards", pipeSignal(pendingAfter));
    if (fcntl(STDERR_FILENO, F_GETFL) != stderrFlags)
        fail("standard error's flags changed");
    return failures ? 1 : 0;
}

// With standard error closed, RFDLL_TRACE=1 traces nowhere: the port the
// library opens next takes descriptor 2, and nothing but the request may
// reach it. Plays the (silent) reader itself, on a pseudo-terminal of its own.
int closedStderrMain()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 2;
    setenv("RFDLL_PORTS", ptsname(master), 1);
    setenv("RFDLL_TRACE", "1", 1);
    ::close(STDERR_FILENO);
    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                char chunk[512];
                const ssize_t n = ::read(master, chunk, sizeof chunk);
                if (n > 0)
                    received.append(chunk, std::size_t(n));
            }
        }
    });
    int32_t port = -1;
    const int32_t handle = auto_open(&port);
    done = true;
    reader.join();
    if (handle != RFDLL_E_NO_READER)
        fail("auto_open", handle);
    // The requests, and no line of the trace (each names the port).
    if (received.find(ptsname(master)) != std::string::npos || received.find("auto_open") != std::string::npos)
        fail(("the trace went to the port: " + received).c_str(), long(received.size()));
    return failures ? 1 : 0;
}

// Lines traced from several threads while the trace is switched between two
// files in dir, by two threads at once as two auto_opens would do: nothing
// crashes or hangs, and every line in the files is whole.
int threadsMain(const std::string &dir)
{
    const std::string files[] = {dir + "/a", dir + "/b"};
    const std::uint8_t request[] = {0xA5, 0x00, 0x00, 0x02, 0x10};
    std::atomic<bool> stop{false};
    std::vector<std::thread> tracers;
    for (int t = 0; t < 3; ++t)
        tracers.emplace_back([&, t] {
            while (!stop) {
                if (t == 0)
                    rfdll::traceNote("port", "-> A5 00 00 02 10  |.....|");
                else
                    rfdll::traceBytes("port", "->", request);
                std::this_thread::yield();  // give the switching threads their turn at the lock
            }
        });
    for (int i = 0; i < 1000; ++i) {
        setenv("RFDLL_TRACE", files[i % 2].c_str(), 1);
        std::thread other([] { rfdll::configureTrace(rfdll::currentSettings()); });
        rfdll::configureTrace(rfdll::currentSettings());
        other.join();
    }
    stop = true;
    for (std::thread &t : tracers)
        t.join();
    unsetenv("RFDLL_TRACE");
    rfdll::configureTrace(rfdll::currentSettings());

    const std::string_view tail = " port -> A5 00 00 02 10  |.....|";
    constexpr std::size_t kStampSize = 27;  // 2026-12-16T03:04:01.123456Z
    for (const std::string &file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() != kStampSize + tail.size() || !line.ends_with(tail)) {
                fail(("torn line: " + line).c_str());
                break;
            }
        }
    }
    return failures ? 1 : 0;
}

// ---- the parent ------------------------------------------------------------

struct Child {
    bool hung = false;
    int status = 0;
    QByteArray output;  // what it printed on its standard output

    bool passed() const { return !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    QString describe() const
    {
        QString what = hung                  ? QStringLiteral("hung, killed after the deadline")
                       : WIFSIGNALED(status) ? QStringLiteral("killed by signal %1").arg(WTERMSIG(status))
                                             : QStringLiteral("exit %1").arg(WEXITSTATUS(status));
        return what + "\n" + QString::fromLocal8Bit(output);
    }
};

// Runs the child with the reader at port, trace set to RFDLL_TRACE, and
// stderrFd (if not -1) as its standard error. SIGPIPE starts at its default
// disposition, unblocked.
Child runChild(const QString &port, const QByteArray &trace, int stderrFd, const QList<QByteArray> &args = {kChildFlag})
{
    qputenv("RFDLL_PORTS", port.toLocal8Bit());
    qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(kTimeoutMs));
    qputenv("RFDLL_TRACE", trace);

    Child child;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        qFatal("pipe2: %s", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipeSet;
    sigemptyset(&none);
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipeSet);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray self = QCoreApplication::applicationFilePath().toLocal8Bit();
    std::vector<char *> argv{const_cast<char *>(self.constData())};
    for (const QByteArray &arg : args)
        argv.push_back(const_cast<char *>(arg.constData()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.constData(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    qunsetenv("RFDLL_TRACE");
    if (spawned != 0)
        qFatal("posix_spawn: %s", std::strerror(spawned));

    // Its output until it ends (end of file on the pipe), or the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildDeadlineMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            child.hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        char chunk[512];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
        if (n > 0)
            child.output.append(chunk, n);
    }
    ::close(out[0]);
    while (::waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
    }
    return child;
}

// Fills a pipe or FIFO through fd until it takes no more, leaving fd's
// blocking mode as it was.
void fill(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const QByteArray block(4096, 'x');
    while (::write(fd, block.constData(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

// Everything that can be read at once from fd.
QByteArray drain(int fd)
{
    QByteArray all;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        all.append(chunk, n);
    return all;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The trace's lines of the power-on request and its reply, in a trace.
bool hasPowerOn(const QByteArray &trace, const QString &port)
{
    const QByteArray p = port.toLocal8Bit();
    return trace.contains(" " + p + " -> A5 00 00 02 10 ") && trace.contains(" " + p + " <- A5 01 00 02 90 00 ");
}

// A port listed after the reader, with a name so long that its line in the
// trace is longer than a pipe takes at once.
QString withLongName(const QString &port) { return port + ":/nonexistent/" + QString("x/").repeated(2040); }
const QByteArray kLongLineEnd = "x/ absent\n";

// The ports to list, from the virtual reader's terminal and a folder of the
// test's own.
using Ports = std::function<QStringList(const QString &reader, const QString &dir)>;

enum class AtPath { FifoNoReader, FifoWithReader, FifoNotRead, SymlinkToFile, Directory, RegularFile };
enum class Stderr { Read, Full, ReaderGone };

}  // namespace

Q_DECLARE_METATYPE(AtPath)
Q_DECLARE_METATYPE(Stderr)

class Trace : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        qputenv("RFDLL_TIMEOUT_MS", QByteArray::number(kTimeoutMs));
        qunsetenv("RFDLL_TRACE");
    }

    // The trace says what became of every port tried and of every command,
    // with each failure's code by name.
    void traceExplainsFailures_data()
    {
        QTest::addColumn<QStringList>("args");  // the virtual reader's
        QTest::addColumn<Ports>("ports");       // the first is the one <port> stands for
        QTest::addColumn<bool>("held");         // another process has the port open
        QTest::addColumn<bool>("callAfterClose");
        QTest::addColumn<QStringList>("expected");  // patterns; <port> is the port's path, <handle> the handle
        const Ports reader = [](const QString &emu, const QString &) { return QStringList{emu}; };
        const auto path = [](const QString &p) {
            return Ports([p](const QString &, const QString &) { return QStringList{p}; });
        };
        const auto inDir = [](const QString &name) {
            return Ports([name](const QString &, const QString &dir) { return QStringList{dir + '/' + name}; });
        };
        QTest::newRow("no ports listed") << QStringList{} << path(":") << false << false
                                         << QStringList{
                                                "auto_open no ports to try: RFDLL_PORTS lists none; RFDLL_E_NO_PORTS"};
        QTest::newRow("absent") << QStringList{} << inDir("ttyUSB9") << false << false
                                << QStringList{"auto_open trying 1 port\\(s\\), 200 ms to answer", "<port> absent",
                                               "auto_open no reader on any port; RFDLL_E_NO_READER"};
        QTest::newRow("not a device") << QStringList{} << path("/dev/null") << false << false
                                      << QStringList{"<port> not a serial device"};
        // Names for whichever terminal is current are never taken: the
        // operator's own terminal would become the line.
        QTest::newRow("own terminal")
            << QStringList{} << path("/dev/tty") << false << false
            << QStringList{
                   "<port> not a serial device: it stands for whichever terminal is current; name the port itself"};
        QTest::newRow("console") << QStringList{} << path("/dev/console") << false << false
                                 << QStringList{"<port> not a serial device: it stands for whichever terminal"};
        QTest::newRow("new pseudo-terminal")
            << QStringList{} << path("/dev/ptmx") << false << false
            << QStringList{"<port> not a serial device: it makes a new pseudo-terminal"};
        QTest::newRow("path too long to look at") << QStringList{} << inDir(QString(PATH_MAX, 'a')) << false << false
                                                  << QStringList{"<port> not a serial device: File name too long"};
        QTest::newRow("silent") << QStringList{"--silent"} << reader << false << false
                                << QStringList{"<port> no reply: nothing within 200 ms",
                                               "auto_open no reader on any port; RFDLL_E_NO_READER"};
        QTest::newRow("noise") << QStringList{"--garbage"} << reader << false << false
                               << QStringList{"<port> not a reader: it sent noise, or frames that were no reply"};
        QTest::newRow("held") << QStringList{} << reader << true << false
                              << QStringList{"<port> held by another program: by process \\d+ \\(\\S+\\)"};
        QTest::newRow("twice") << QStringList{} << Ports([](const QString &emu, const QString &) {
            return QStringList{emu, emu};
        }) << false << false << QStringList{"<port> reader found", "<port> the same port as an earlier one"};
        QTest::newRow("found") << QStringList{} << reader << false << false
                               << QStringList{"<port> -> A5 00 00 01 01", "<port> reader found",
                                              "<port> reader on port 0, open as handle <handle>",
                                              "<port> power on, handle <handle>: done",
                                              "<port> close, handle <handle>"};
        QTest::newRow("refused") << QStringList{"--refuse"} << reader << false << false
                                 << QStringList{"<port> power on, handle <handle>: refused, RFDLL_E_REFUSED"};
        QTest::newRow("no reply to a command")
            << QStringList{"--silent", "--faults-after", "1"} << reader << false << false
            << QStringList{"<port> power on, handle <handle>: failed, RFDLL_E_TIMEOUT: no reply within 200 ms"};
        QTest::newRow("unplugged") << QStringList{"--hangup-after", "1"} << reader << false << false
                                   << QStringList{"<port> power on, handle <handle>: failed, RFDLL_E_IO: the line hung "
                                                  "up or failed; the reader has gone",
                                                  "<port> reader lost, handle <handle>"};
        QTest::newRow("closed handle")
            << QStringList{} << reader << false << true
            << QStringList{"rfdll power on, handle <handle>: failed, RFDLL_E_BAD_HANDLE: the handle is not open"};
    }
    void traceExplainsFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(Ports, ports);
        QFETCH(bool, held);
        QFETCH(bool, callAfterClose);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const QString file = dir.filePath("trace.txt");
        qputenv("RFDLL_TRACE", file.toLocal8Bit());

        VirtualReader emu(args);
        QVERIFY(emu.started());
        const QStringList listed = ports(emu.path(), dir.path());
        const QString port = listed.first();
        usePorts(listed);
        std::unique_ptr<OtherProcess> holder;
        if (held) {
            holder = std::make_unique<OtherProcess>(port, OtherProcess::Open);
            QVERIFY(holder->ready());
        }
        const Opened o = openReader();
        if (o.handle > 0) {
            turn_on(o.handle);
            closecomm(o.handle);
            if (callAfterClose)
                turn_on(o.handle);
        }
        const std::optional<QByteArray> written = finishedTrace(file);
        QVERIFY(written);
        const QString trace = QString::fromUtf8(*written);
        for (QString pattern : expected) {
            pattern.replace("<port>", QRegularExpression::escape(port)).replace("<handle>", QString::number(o.handle));
            const QRegularExpression line("^\\S+Z " + pattern, QRegularExpression::MultilineOption);
            QVERIFY2(trace.contains(line), qPrintable(pattern + "\nnot in:\n" + trace));
        }
    }

    // A reader that has gone: the trace says it was lost, and at each
    // command after that whether it was back, and where.
    void traceOfTakingBack()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("trace.txt");
        qputenv("RFDLL_TRACE", file.toLocal8Bit());
        const QString link = dir.filePath("reader");
        usePorts({link});
        auto emu = std::make_unique<VirtualReader>(QStringList{"--link", link});
        const Opened o = openReader();
        QVERIFY(o.handle > 0);
        const QString terminal = emu->path();
        emu->stop();
        // Gone with no call under way: the library lets the line go by itself.
        QVERIFY(QTest::qWaitFor([&] { return descriptorsOn(terminal) == 0; }, 10000));
        QCOMPARE(turn_on(o.handle), RFDLL_E_IO);
        QCOMPARE(turn_on(o.handle), RFDLL_E_IO);
        emu = std::make_unique<VirtualReader>(QStringList{"--link", link});
        QCOMPARE(turn_off(o.handle), RFDLL_OK);
        closecomm(o.handle);
        const std::optional<QByteArray> written = finishedTrace(file);
        QVERIFY(written);
        QStringList notes;
        const QRegularExpression ours("^\\S+Z " + QRegularExpression::escape(link) + " (?!-> |<- )(.*)$");
        // Where this machine has processes the test may not look into (other
        // users', for anyone but root), the look says so first: that is the
        // machine's, not the take-back's.
        for (const QString &l : QString::fromUtf8(*written).split('\n'))
            if (const QRegularExpressionMatch m = ours.match(l);
                m.hasMatch() && !m.captured(1).startsWith("no sign of another program, but "))
                notes << m.captured(1).replace("handle " + QString::number(o.handle), "handle <handle>");
        const QStringList expected{"reader found",
                                   "reader on port 0, open as handle <handle>",
                                   "the line has hung up, with no call under way",
                                   "reader lost, handle <handle>",
                                   "power on, handle <handle>: reader lost, not back (no " + link +
                                       "); failed, RFDLL_E_IO: the line hung up "
                                       "or failed; the reader has gone",
                                   "power on, handle <handle>: reader lost, not back (no " + link +
                                       "); failed, RFDLL_E_IO: the line hung up "
                                       "or failed; the reader has gone",
                                   "power off, handle <handle>: reader lost, taken back on " + link,
                                   "power off, handle <handle>: done",
                                   "close, handle <handle>"};
        QCOMPARE(notes.join('\n'), expected.join('\n'));
    }

    // Text the trace takes from outside (a listed path, the name another
    // process gave itself) can hold control characters: a line end would
    // start a made-up trace line, an escape sequence would act on the
    // terminal that reads a trace on standard error. They are written as
    // \xHH.
    void traceShowsControlCharactersEscaped_data()
    {
        QTest::addColumn<bool>("inHolderName");  // else in a listed path
        QTest::newRow("listed path") << false;
        QTest::newRow("holder's name") << true;
    }
    void traceShowsControlCharactersEscaped()
    {
        QFETCH(bool, inHolderName);
        QTemporaryDir dir;
        const QString file = dir.filePath("trace.txt");
        qputenv("RFDLL_TRACE", file.toLocal8Bit());
        const QByteArray odd = "x\x1b[2J\nZ forged";
        VirtualReader emu;
        std::unique_ptr<OtherProcess> holder;
        if (inHolderName) {
            holder = std::make_unique<OtherProcess>(emu.path(), OtherProcess::Open, odd);
            QVERIFY(holder->ready());
            usePorts({emu.path()});
        } else {
            usePorts({dir.filePath(QString::fromLatin1(odd))});
        }
        const Opened o = openReader();
        holder.reset();
        QCOMPARE(o.handle, RFDLL_E_NO_READER);
        const std::optional<QByteArray> written = finishedTrace(file);
        QVERIFY(written);
        const QByteArray trace = *written;
        QVERIFY2(!trace.contains('\x1b') && !trace.contains("\nZ forged"), trace.constData());
        QVERIFY2(trace.contains("x\\x1B[2J\\x0AZ forged"), trace.constData());
    }

    void traceShowsTheWire()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("trace.txt");
        qputenv("RFDLL_TRACE", file.toLocal8Bit());
        VirtualReader emu;
        usePorts({emu.path()});
        const Opened o = openReader();
        turn_on(o.handle);
        closecomm(o.handle);
        qunsetenv("RFDLL_TRACE");
        usePorts({});
        openReader();  // closes the trace file

        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString trace = QString::fromLatin1(f.readAll());
        const QString port = emu.path();
        // The power-on request (sequence 2) and its reply, in hex.
        QVERIFY2(trace.contains(port + " -> A5 00 00 02 10 "), qPrintable(trace));
        QVERIFY2(trace.contains(port + " <- A5 01 00 02 90 00 "), qPrintable(trace));
        QVERIFY(trace.contains(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z ",
                                                  QRegularExpression::MultilineOption)));
    }

    // RFDLL_TRACE names a path: only a regular file there is traced to, and
    // nothing there holds up a call.
    void toPath_data()
    {
        QTest::addColumn<AtPath>("at");
        QTest::newRow("FIFO without a reader") << AtPath::FifoNoReader;
        QTest::newRow("FIFO with a reader") << AtPath::FifoWithReader;
        QTest::newRow("FIFO whose reader never reads") << AtPath::FifoNotRead;
        QTest::newRow("symbolic link to a file") << AtPath::SymlinkToFile;
        QTest::newRow("directory") << AtPath::Directory;
        QTest::newRow("regular file") << AtPath::RegularFile;
    }
    void toPath()
    {
        QFETCH(AtPath, at);
        QTemporaryDir dir;
        const QString path = dir.filePath("trace");
        const QByteArray local = path.toLocal8Bit();
        const QString target = dir.filePath("target");
        const QByteArray earlier = "an earlier line\n";
        int reader = -1, writer = -1;
        switch (at) {
        case AtPath::FifoNoReader:
            QCOMPARE(mkfifo(local.constData(), 0600), 0);
            break;
        case AtPath::FifoWithReader:
        case AtPath::FifoNotRead:
            QCOMPARE(mkfifo(local.constData(), 0600), 0);
            reader = ::open(local.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(reader >= 0);
            if (at == AtPath::FifoNotRead) {
                writer = ::open(local.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                QVERIFY(writer >= 0);
                fill(writer);
            }
            break;
        case AtPath::SymlinkToFile: {
            QFile t(target);
            QVERIFY(t.open(QIODevice::WriteOnly) && t.write(earlier) == earlier.size());
            t.close();
            QCOMPARE(::symlink(target.toLocal8Bit().constData(), local.constData()), 0);
            break;
        }
        case AtPath::Directory:
            QCOMPARE(::mkdir(local.constData(), 0700), 0);
            break;
        case AtPath::RegularFile: {
            QFile t(path);
            QVERIFY(t.open(QIODevice::WriteOnly) && t.write(earlier) == earlier.size());
            break;
        }
        }

        VirtualReader emu;
        QVERIFY(emu.started());
        const Child child = runChild(withLongName(emu.path()), local, -1);
        const QByteArray leftInFifo = reader >= 0 ? drain(reader) : QByteArray();
        for (const int fd : {reader, writer})
            if (fd >= 0)
                ::close(fd);
        QVERIFY2(child.passed(), qPrintable(child.describe()));

        switch (at) {
        case AtPath::FifoNoReader:
            break;
        case AtPath::FifoWithReader:
        case AtPath::FifoNotRead:
            QVERIFY2(leftInFifo.count('x') == leftInFifo.size(), leftInFifo.right(300).constData());  // no trace lines
            break;
        case AtPath::SymlinkToFile:
            QCOMPARE(readFile(target), earlier);
            break;
        case AtPath::Directory:
            QVERIFY(QFileInfo(path).isDir());
            break;
        case AtPath::RegularFile: {
            const QByteArray trace = readFile(path);
            QVERIFY2(trace.startsWith(earlier), trace.constData());  // appended to
            QVERIFY2(hasPowerOn(trace, emu.path()), trace.constData());
            QVERIFY2(trace.contains(kLongLineEnd), "a long line is written whole to a file");
            break;
        }
        }
    }

    // RFDLL_TRACE=1: standard error, a blocking pipe here. Lines that fit
    // go out, a longer one cut to fit; a full pipe drops them, one whose
    // reader has gone neither kills the process nor leaves a signal behind.
    void toStandardError_data()
    {
        QTest::addColumn<Stderr>("pipe");
        QTest::addColumn<bool>("pending");
        QTest::newRow("read") << Stderr::Read << false;
        QTest::newRow("full") << Stderr::Full << false;
        QTest::newRow("reader gone") << Stderr::ReaderGone << false;
        QTest::newRow("reader gone, the program's SIGPIPE pending") << Stderr::ReaderGone << true;
    }
    void toStandardError()
    {
        QFETCH(Stderr, pipe);
        QFETCH(bool, pending);
        int fds[2];
        QCOMPARE(pipe2(fds, O_CLOEXEC), 0);
        if (pipe == Stderr::Full)
            fill(fds[1]);
        if (pipe == Stderr::ReaderGone) {
            ::close(fds[0]);
            fds[0] = -1;
        }

        VirtualReader emu;
        QVERIFY(emu.started());
        QList<QByteArray> args{kChildFlag};
        if (pending)
            args << kPendingFlag;
        const Child child = runChild(withLongName(emu.path()), "1", fds[1], args);
        ::close(fds[1]);
        const QByteArray written = fds[0] >= 0 ? drain(fds[0]) : QByteArray();
        if (fds[0] >= 0)
            ::close(fds[0]);
        QVERIFY2(child.passed(), qPrintable(child.describe()));

        if (pipe == Stderr::Read) {
            QVERIFY2(hasPowerOn(written, emu.path()), written.constData());
            const QByteArrayList lines = written.split('\n');
            const auto cut = std::find_if(lines.begin(), lines.end(),
                                          [](const QByteArray &l) { return l.contains("/nonexistent/x/x/"); });
            QVERIFY2(cut != lines.end(), "the long line is there");
            QVERIFY2(cut->endsWith(" [cut]") && cut->size() + 1 == PIPE_BUF, cut->right(40).constData());
        }
        if (pipe == Stderr::Full)
            QVERIFY2(written.count('x') == written.size(), written.right(300).constData());
    }

    // Each line of bytes: the hex, then the same bytes as printable ASCII
    // between bars, '.' for everything outside space to tilde.
    void bytesAsHexAndText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("identity") << QByteArray::fromHex("a5060001810052465244013ffe")
                                  << QByteArray("A5 06 00 01 81 00 52 46 52 44 01 3F FE  |......RFRD.?.|");
        QTest::newRow("printable's edges")
            << QByteArray::fromHex("001f207e7f80ff7c") << QByteArray("00 1F 20 7E 7F 80 FF 7C  |.. ~...||");
        QTest::newRow("one byte") << QByteArray("A") << QByteArray("41  |A|");
    }
    void bytesAsHexAndText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, line);
        QTemporaryDir dir;
        const QString path = dir.filePath("trace");
        qputenv("RFDLL_TRACE", path.toLocal8Bit());
        rfdll::configureTrace(rfdll::currentSettings());
        rfdll::traceBytes("/dev/ttyX", "<-",
                          {reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size())});
        qunsetenv("RFDLL_TRACE");
        rfdll::configureTrace(rfdll::currentSettings());
        const QByteArray trace = readFile(path);
        QVERIFY2(trace.endsWith(" /dev/ttyX <- " + line + "\n"), trace.constData());
        QCOMPARE(trace.count('\n'), 1);
    }

    // RFDLL_TRACE=1 with standard error closed: nothing of the trace goes
    // to the port that takes descriptor 2.
    void closedStandardErrorTracesNowhere()
    {
        const Child child = runChild({}, {}, -1, {kClosedFlag});
        QVERIFY2(child.passed(), qPrintable(child.describe()));
    }

    // A trace file removed or moved away (a log rotated) between two
    // connects is made again at the next: the second connect's lines are
    // not lost in a file nobody can see any more.
    void fileGoneBetweenConnects_data()
    {
        QTest::addColumn<bool>("moved");
        QTest::newRow("removed") << false;
        QTest::newRow("moved away") << true;
    }
    void fileGoneBetweenConnects()
    {
        QFETCH(bool, moved);
        QTemporaryDir dir;
        const QString path = dir.filePath("trace"), away = dir.filePath("trace.1");
        VirtualReader emu;
        QVERIFY(emu.started());
        qputenv("RFDLL_PORTS", emu.path().toLocal8Bit());
        qputenv("RFDLL_TRACE", path.toLocal8Bit());
        // The reader answers: a deadline far from the edge on a busy machine.
        qputenv("RFDLL_TIMEOUT_MS", "10000");
        const auto connectOnce = [&] {
            int32_t port = -1;
            const int32_t handle = auto_open(&port);
            QVERIFY2(handle > 0, qPrintable(QString::number(handle) + "\n" + readFile(path) + readFile(away)));
            closecomm(handle);
        };
        connectOnce();
        QVERIFY(moved ? QFile::rename(path, away) : QFile::remove(path));
        connectOnce();
        qunsetenv("RFDLL_TRACE");
        connectOnce();  // lets the file go

        const QByteArray trace = readFile(path);
        QCOMPARE(trace.count(" reader found"), 1);
        if (moved)
            QCOMPARE(readFile(away).count(" reader found"), 1);
    }

    // The user's configuration file alone (a menu launch carries no
    // environment) lists the port and switches the trace on; its bad line
    // is said in the trace and stops nothing. A trace grown past its bound
    // is moved aside at a connect and a new one begun.
    void fromConfigurationFile()
    {
        QTemporaryDir config, state;
        const QString path = state.filePath("trace.log");
        VirtualReader emu;
        QVERIFY(emu.started());
        QVERIFY(QDir().mkpath(config.filePath("rfreader")));
        QFile file(config.filePath("rfreader/rfdll.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("# written by hand\nports = " + emu.path().toLocal8Bit() +
                   "\ntimeout_ms = soon\ntrace = " + path.toLocal8Bit() + "\n");
        file.close();
        qunsetenv("RFDLL_PORTS");
        qunsetenv("RFDLL_TRACE");
        qunsetenv("RFDLL_TIMEOUT_MS");
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        const auto connectOnce = [] {
            int32_t port = -1;
            const int32_t handle = auto_open(&port);
            QVERIFY2(handle > 0, qPrintable(QString::number(handle)));
            QCOMPARE(port, 0);
            closecomm(handle);
        };
        connectOnce();
        QByteArray trace = readFile(path);
        QVERIFY2(trace.contains(" reader found"), trace.constData());
        QVERIFY2(trace.contains(" settings " + file.fileName().toLocal8Bit() +
                                " line 3 is left out: timeout_ms = \"soon\" is not a whole number"),
                 trace.constData());

        QFile grown(path);
        QVERIFY(grown.open(QIODevice::Append));
        grown.write(QByteArray(1024 * 1024, 'x') + "\n");
        grown.close();
        connectOnce();
        QVERIFY(readFile(path + ".old").contains(QByteArray(1024 * 1024, 'x')));
        trace = readFile(path);
        QVERIFY2(trace.size() < 64 * 1024 && trace.contains(" reader found"), trace.left(300).constData());

        QVERIFY(file.remove());
        qputenv("RFDLL_PORTS", emu.path().toLocal8Bit());
        connectOnce();  // lets the trace go
        qunsetenv("XDG_CONFIG_HOME");
    }

    // Calls on different connections trace from their own threads while an
    // auto_open reconfigures the trace.
    void fromThreadsWhileReconfigured()
    {
        QTemporaryDir dir;
        const Child child = runChild({}, {}, -1, {kThreadsFlag, dir.path().toLocal8Bit()});
        QVERIFY2(child.passed(), qPrintable(child.describe()));
    }
};

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string_view(argv[1]) == kChildFlag)
        return childMain(argc >= 3 && std::string_view(argv[2]) == kPendingFlag);
    if (argc >= 3 && std::string_view(argv[1]) == kThreadsFlag)
        return threadsMain(argv[2]);
    if (argc >= 2 && std::string_view(argv[1]) == kClosedFlag)
        return closedStderrMain();
    QCoreApplication app(argc, argv);
    Trace test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_trace.moc"
