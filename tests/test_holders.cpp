// Who else has a port: lock files, other processes' descriptors by any path
// to the same device, and what a process remembers between its looks.
#include "holders.h"
#include "holders_proc.h"
#include "printable.h"
#include "settings.h"
#include "trace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <grp.h>
#include <cstring>
#include <unistd.h>

#include <memory>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <utmp.h>
#include <vector>

namespace {

// A pseudo-terminal whose other side this process keeps: its slave is a
// device that nobody has open.
struct Pty {
    int master = -1;
    QByteArray path;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = ptsname(master);
    }
    ~Pty() { ::close(master); }
};

// How a holder reaches the device.
enum class Via { Path, BindMount, OtherNode };

// A process that opens path (after `before` other descriptors, so that the
// port is its last; with openLater, only at openNow(), which may name
// another path) and stays until this object goes. Through a bind mount,
// it first takes a mount namespace of its own and binds the device onto a
// file in scratch; through another node, it opens a node made with mknod in
// scratch with the same device number.
class Holder {
public:
    Holder(const QByteArray &device, Via via, int before, const QString &scratch, bool openLater = false)
    {
        const QByteArray other = QFile::encodeName(scratch + "/node");
        int ready[2], go[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // Nothing of the test's own (other holders' pipes): only its two.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(ready[1], 1000);
            dup2(go[0], 1001);
            close_range(3, 999, 0);
            close_range(1002, ~0U, 0);
            QByteArray path = device;
            if (via == Via::BindMount) {
                const int file = ::open(other.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (file < 0 || unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount(device.constData(), other.constData(), nullptr, MS_BIND, nullptr) != 0)
                    _exit(1);
                path = other;
            } else if (via == Via::OtherNode) {
                struct stat st {};
                if (::stat(device.constData(), &st) != 0 || mknod(other.constData(), S_IFCHR | 0600, st.st_rdev) != 0)
                    _exit(1);
                path = other;
            }
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(before) + 64);
            setrlimit(RLIMIT_NOFILE, &limit);
            const int null = ::open("/dev/null", O_RDONLY);
            for (int i = 0; i < before; ++i)
                if (dup(null) < 0)
                    _exit(1);
            char ignored;
            if (openLater) {
                // "o", then the path to open if it is another.
                char told[256];
                const ssize_t n = ::write(1000, "w", 1) == 1 ? ::read(1001, told, sizeof told) : -1;
                if (n < 1)
                    _exit(1);
                if (n > 1)
                    path = QByteArray(told + 1, int(n - 1));
            }
            const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char c = fd >= 0 ? 'y' : 'n';
            if (::write(1000, &c, 1) != 1)
                _exit(1);
            while (::read(1001, &ignored, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        m_go = go[1];
        m_answer = ready[0];
        m_ready = answer() == (openLater ? 'w' : 'y');
    }
    bool openNow(const QByteArray &other = {})
    {
        const QByteArray told = "o" + other;
        return ::write(m_go, told.constData(), std::size_t(told.size())) == told.size() && answer() == 'y';
    }
    ~Holder()
    {
        ::close(m_go);
        ::close(m_answer);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool ready() const { return m_ready; }
    pid_t pid() const { return m_pid; }

private:
    char answer()
    {
        pollfd p{m_answer, POLLIN, 0};
        char c = 'n';
        return ::poll(&p, 1, 10000) == 1 && ::read(m_answer, &c, 1) == 1 ? c : 'n';
    }

    pid_t m_pid = -1;
    int m_go = -1, m_answer = -1;
    bool m_ready = false;
};

// Idle processes, started before a holder so that it comes last in /proc.
class Crowd {
public:
    explicit Crowd(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    pause();
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~Crowd()
    {
        for (pid_t p : m_pids)
            kill(p, SIGKILL);
        for (pid_t p : m_pids)
            waitpid(p, nullptr, 0);
    }

private:
    std::vector<pid_t> m_pids;
};

std::optional<rfdll::Holder> holderOf(const QByteArray &path, const QString &lockDir = "/var/lock")
{
    return rfdll::findHolders({path.toStdString()}, lockDir.toStdString()).front();
}

// How a process keeps the port in a table of descriptors other than the
// one /proc/<pid>/fd shows.
enum class Table { FirstThreadEnded, ThreadOfItsOwn };

void *openInThread(void *arg)
{
    const auto *job = static_cast<const std::pair<const char *, std::pair<Table, int>> *>(arg);
    if (job->second.first == Table::ThreadOfItsOwn && unshare(CLONE_FILES) != 0)
        _exit(1);
    const char c = ::open(job->first, O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 ? 'y' : 'n';
    if (::write(job->second.second, &c, 1) != 1)
        _exit(1);
    for (;;)
        pause();
}

// A process that opens path in a second thread, as table says, and stays
// until killed; its PID, once the port is open, or -1.
pid_t holdInThread(const QByteArray &path, Table table)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        static std::pair<const char *, std::pair<Table, int>> job;
        job = {path.constData(), {table, ready[1]}};
        pthread_t thread;
        if (pthread_create(&thread, nullptr, openInThread, &job) != 0)
            _exit(1);
        // As pthread_exit() ends it, without unwinding the test's frames.
        if (table == Table::FirstThreadEnded)
            syscall(SYS_exit, 0);
        for (;;)
            pause();
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 'n';
    const bool open = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    if (!open && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return open ? pid : -1;
}

// What a look as another user (nobody) finds: the holder's PID and how it
// was seen, and whether it said that some processes could not be checked.
struct Seen {
    long pid = 0;
    QByteArray sign;
    bool unchecked = false;
};

// In a child: the look as the user nobody, told on fd; never returns.
[[noreturn]] void tellLookAsNobody(const QByteArray &path, const rfdll::HolderSources &sources, int fd)
{
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(1);
    const rfdll::HolderLook look = rfdll::lookForHolders({path.toStdString()}, sources);
    const std::optional<rfdll::Holder> &h = look.holders.front();
    const std::string told = std::to_string(h ? h->pid : 0) + " " + std::to_string(look.unchecked) + " " +
                             (h ? h->sign + h->unknown : std::string());
    _exit(::write(fd, told.data(), told.size()) == ssize_t(told.size()) ? 0 : 1);
}

// What a look told on answer, read to its end.
Seen seenOn(int answer)
{
    QByteArray told;
    char buffer[256];
    for (ssize_t n; (n = ::read(answer, buffer, sizeof buffer)) > 0;)
        told.append(buffer, int(n));
    ::close(answer);
    const QList<QByteArray> parts = told.split(' ');
    Seen seen;
    if (parts.size() >= 2) {
        seen.pid = parts[0].toLong();
        seen.unchecked = parts[1].toLong() > 0;
        seen.sign = told.mid(parts[0].size() + parts[1].size() + 2);
    }
    return seen;
}

Seen lookAsNobody(const QByteArray &path, const rfdll::HolderSources &sources)
{
    int answer[2];
    if (pipe(answer) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0)
        tellLookAsNobody(path, sources, answer[1]);
    ::close(answer[1]);
    const Seen seen = seenOn(answer[0]);
    waitpid(pid, nullptr, 0);
    return seen;
}

// A one-byte message over a Unix socket with room for one descriptor
// (SCM_RIGHTS): empty for recvmsg() to fill, or carrying one for sendmsg().
struct FdMessage {
    char byte = 'f';
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{&byte, 1};
    msghdr msg{};

    FdMessage()
    {
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
    void carry(int fd)
    {
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
};

}  // namespace

class Holders : public QObject {
    Q_OBJECT

private slots:
    // What a lock file names: the binary form's first byte may be a digit,
    // a space or a tab, and is still the PID's low byte.
    void lockFilePid_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<long>("pid");
        QTest::newRow("ten digits") << QByteArray("      4242\n") << 4242L;
        QTest::newRow("digits, unpadded") << QByteArray("4242\n") << 4242L;
        QTest::newRow("three digits, four bytes") << QByteArray("123\n") << 123L;
        QTest::newRow("binary, a digit first") << QByteArray("\x39\x30\x00\x00", 4) << 12345L;
        QTest::newRow("binary, a tab first") << QByteArray("\x09\x20\x00\x00", 4) << 8201L;
        QTest::newRow("binary, a space first") << QByteArray("\x20\x31\x01\x00", 4) << 78112L;
        QTest::newRow("no number") << QByteArray("pid\n") << 0L;
        QTest::newRow("empty") << QByteArray() << 0L;
    }
    void lockFilePid()
    {
        QFETCH(QByteArray, text);
        QFETCH(long, pid);
        QCOMPARE(rfdll::lockFilePid(std::string_view(text.constData(), std::size_t(text.size()))), pid);
    }

    // A lock file names this process (a host that locks the port by the
    // same convention before it connects): it is this process's own, not
    // another program's. One that names another live process holds it.
    void lockFileOwner_data()
    {
        QTest::addColumn<bool>("own");
        QTest::newRow("this process") << true;
        QTest::newRow("another process") << false;
    }
    void lockFileOwner()
    {
        QFETCH(bool, own);
        Pty pty;
        QVERIFY(!pty.path.isEmpty());
        QTemporaryDir locks;
        const pid_t other = fork();
        if (other == 0) {
            pause();
            _exit(0);
        }
        const pid_t named = own ? getpid() : other;
        QFile lock(locks.filePath("LCK.." + QString(pty.path).section('/', 2).replace('/', '_')));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(named).rightJustified(10, ' ') + "\n");
        lock.close();
        const auto holder = holderOf(pty.path, locks.path());
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        QCOMPARE(holder.has_value(), !own);
        if (holder) {
            QCOMPARE(holder->pid, long(other));
            QCOMPARE(QString::fromStdString(holder->lockFile), lock.fileName().section('/', -1));
        }
    }

    // The holder is found wherever a look cut short would miss it: its
    // port as the last of many descriptors, it as the last of many
    // processes (while another port's holder is found at once), and by
    // another path to the same device than any listed. First as this
    // process's first look at the port; then after a look that found it
    // free, when the holder comes after.
    void otherProcessHasIt_data()
    {
        QTest::addColumn<int>("via");
        QTest::addColumn<int>("before");  // descriptors before the port
        QTest::addColumn<int>("crowd");   // processes started before the holder
        QTest::addColumn<bool>("lookedBefore");
        for (const bool looked : {false, true}) {
            const char *when = looked ? ", after a free look" : "";
            QTest::addRow("by its path%s", when) << int(Via::Path) << 0 << 0 << looked;
            QTest::addRow("the last of 3000 descriptors%s", when) << int(Via::Path) << 3000 << 0 << looked;
            QTest::addRow("the last of 300 processes%s", when) << int(Via::Path) << 0 << 300 << looked;
            QTest::addRow("through a bind mount%s", when) << int(Via::BindMount) << 0 << 0 << looked;
            QTest::addRow("through another node of the device%s", when) << int(Via::OtherNode) << 0 << 0 << looked;
        }
    }
    void otherProcessHasIt()
    {
        QFETCH(int, via);
        QFETCH(int, before);
        QFETCH(int, crowd);
        QFETCH(bool, lookedBefore);
        if (Via(via) != Via::Path && geteuid() != 0)
            QSKIP("a bind mount or a node of its own needs root");
        Pty pty, early;
        QTemporaryDir scratch;
        QVERIFY(!pty.path.isEmpty() && !early.path.isEmpty());
        // Another port, held by a process that comes before the crowd.
        Holder first(early.path, Via::Path, 0, scratch.path());
        QVERIFY(first.ready());
        // A pseudo-terminal opens only through its own node in /dev/pts:
        // another node is of a device that anything may open.
        const QByteArray device = Via(via) == Via::OtherNode ? QByteArray("/dev/full") : pty.path;
        if (lookedBefore)
            QVERIFY(!holderOf(device).has_value());
        const Crowd others(crowd);
        Holder holder(device, Via(via), before, scratch.path());
        QVERIFY(holder.ready());
        const auto found = rfdll::findHolders({early.path.toStdString(), device.toStdString()});
        QVERIFY(found[0].has_value());
        QCOMPARE(found[0]->pid, long(first.pid()));
        QVERIFY(found[1].has_value());
        QCOMPARE(found[1]->pid, long(holder.pid()));
    }

    // What a look remembers stays true: this process's own opens leave the
    // port free; another process's open is seen, also after a forked child
    // has looked, and by a process that held no descriptor at the look; so
    // is the listed path now reaching another node that a process had open
    // all along.
    void laterLooks()
    {
        Pty pty, other;
        QTemporaryDir scratch;
        const QByteArray link = QFile::encodeName(scratch.filePath("port"));
        QVERIFY(symlink(pty.path.constData(), link.constData()) == 0);
        Holder all(other.path, Via::Path, 0, scratch.path());
        QVERIFY(all.ready());
        QVERIFY(!holderOf(link).has_value());

        const int own = ::open(link.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(own >= 0);
        ::close(own);
        QVERIFY(!holderOf(link).has_value());

        for (const Via via : {Via::Path, Via::BindMount}) {
            if (via == Via::BindMount && geteuid() != 0)
                continue;
            Holder late(pty.path, via, 0, scratch.path(), true);  // there at the look, opens after it
            QVERIFY(late.ready());
            QVERIFY(!holderOf(link).has_value());
            QVERIFY(late.openNow());
            const auto found = holderOf(link);
            QVERIFY(found.has_value());
            QCOMPARE(found->pid, long(late.pid()));
        }
        QVERIFY(!holderOf(link).has_value());  // gone with it

        // A forked child's look leaves the parent's news to the parent.
        QVERIFY(!holderOf(link).has_value());
        {
            Holder late(pty.path, Via::Path, 0, scratch.path(), true);
            QVERIFY(late.ready());
            QVERIFY(!holderOf(link).has_value());
            QVERIFY(late.openNow());
            const pid_t child = fork();
            if (child == 0)
                _exit(holderOf(link).has_value() ? 0 : 1);
            int status = 0;
            QCOMPARE(waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            const auto found = holderOf(link);
            QVERIFY(found.has_value());
            QCOMPARE(found->pid, long(late.pid()));
        }

        // A new pseudo-terminal in place of one looked at has its path and
        // its node's number: it is another node all the same.
        {
            auto gone = std::make_unique<Pty>();
            const QByteArray path = gone->path;
            Holder waiting(path, Via::Path, 0, scratch.path(), true);
            QVERIFY(waiting.ready());
            QVERIFY(!holderOf(path).has_value());
            gone.reset();
            std::vector<std::unique_ptr<Pty>> made;  // until one takes the same index
            while (made.size() < 64 && (made.empty() || made.back()->path != path))
                made.push_back(std::make_unique<Pty>());
            QVERIFY2(made.back()->path == path, "no new pseudo-terminal took the index back");
            QVERIFY(!holderOf(path).has_value());
            QVERIFY(waiting.openNow());
            const auto found = holderOf(path);
            QVERIFY(found.has_value());
            QCOMPARE(found->pid, long(waiting.pid()));
        }

        // A process that held no descriptor at all at a look (as a kernel
        // thread holds none) and opens the port after it.
        {
            const pid_t bare = fork();
            if (bare == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                sigset_t go;
                sigemptyset(&go);
                sigaddset(&go, SIGUSR1);
                sigprocmask(SIG_BLOCK, &go, nullptr);
                close_range(0, ~0U, 0);
                int sig = 0;
                sigwait(&go, &sig);
                ::open(pty.path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                for (;;)
                    pause();
            }
            QVERIFY(bare > 0);
            const auto descriptors = [bare] {
                return QDir(QString("/proc/%1/fd").arg(bare))
                    .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                    .size();
            };
            QTRY_COMPARE_WITH_TIMEOUT(descriptors(), 0, 10000);
            QVERIFY(!holderOf(link).has_value());
            QVERIFY(!holderOf(link).has_value());
            kill(bare, SIGUSR1);
            QTRY_COMPARE_WITH_TIMEOUT(descriptors(), 1, 10000);
            const auto found = holderOf(link);
            kill(bare, SIGKILL);
            waitpid(bare, nullptr, 0);
            QVERIFY(found.has_value());
            QCOMPARE(found->pid, long(bare));
        }

        QVERIFY(::unlink(link.constData()) == 0 && symlink(other.path.constData(), link.constData()) == 0);
        const auto found = holderOf(link);
        QVERIFY(found.has_value());
        QCOMPARE(found->pid, long(all.pid()));
    }

    // A port open only in a table that /proc/<pid>/fd does not show: the
    // first thread has ended while another keeps the port open, or a
    // thread has a table of its own. Also after a look that found it free.
    void threadTables_data()
    {
        QTest::addColumn<int>("table");
        QTest::addColumn<bool>("lookedBefore");
        for (const bool looked : {false, true}) {
            const char *when = looked ? ", after a free look" : "";
            QTest::addRow("first thread ended%s", when) << int(Table::FirstThreadEnded) << looked;
            QTest::addRow("thread with a table of its own%s", when) << int(Table::ThreadOfItsOwn) << looked;
        }
    }
    void threadTables()
    {
        QFETCH(int, table);
        QFETCH(bool, lookedBefore);
        Pty pty;
        QVERIFY(!pty.path.isEmpty());
        if (lookedBefore)
            QVERIFY(!holderOf(pty.path).has_value());
        const pid_t holder = holdInThread(pty.path, Table(table));
        QVERIFY(holder > 0);
        const auto firstThreadState = [holder] {
            const std::string stat = rfdll::procFile(holder, "stat", 128);
            const std::size_t end = stat.rfind(')');
            return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
        };
        if (Table(table) == Table::FirstThreadEnded)
            QTRY_COMPARE_WITH_TIMEOUT(firstThreadState(), 'Z', 10000);
        const auto found = holderOf(pty.path);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        QVERIFY(found.has_value());
        QCOMPARE(found->pid, long(holder));
    }

    // A descriptor this process opened and passed to another over a Unix
    // socket (which makes no open event), then closed: the other has the
    // port, though a look before found it free.
    void passedOverSocket()
    {
        Pty pty;
        int pair[2];
        QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        const pid_t taker = fork();
        if (taker == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            FdMessage m;
            if (recvmsg(pair[1], &m.msg, 0) != 1 || ::write(pair[1], "y", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        QVERIFY(taker > 0);
        QVERIFY(!holderOf(pty.path).has_value());
        const int fd = ::open(pty.path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fd >= 0);
        FdMessage m;
        m.carry(fd);
        const bool sent = sendmsg(pair[0], &m.msg, 0) == 1 && ::read(pair[0], &m.byte, 1) == 1;
        ::close(fd);
        const auto found = holderOf(pty.path);
        kill(taker, SIGKILL);
        waitpid(taker, nullptr, 0);
        ::close(pair[0]);
        ::close(pair[1]);
        QVERIFY(sent);
        QVERIFY(found.has_value());
        QCOMPARE(found->pid, long(taker));
    }

    // As an ordinary user, whose look cannot go into root's processes: a
    // root process's advisory lock, its command line, or its line in utmp
    // names it; with none of them, the look says that it could not check.
    void otherUsersSigns_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("sign");
        QTest::newRow("open, no other sign") << "open" << QByteArray();
        QTest::newRow("an advisory lock") << "flock" << QByteArray("an advisory lock");
        QTest::newRow("its command line") << "argument" << QByteArray("its command line");
        // sudo or runuser that started the look names the port to hand it on
        QTest::newRow("the command line the look was started by") << "started" << QByteArray();
        QTest::newRow("its line in utmp") << "utmp" << QByteArray("a login prompt on the line");
    }
    void otherUsersSigns()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, sign);
        if (geteuid() != 0)
            QSKIP("the holder is root's and the look another user's");
        Pty pty;
        QTemporaryDir scratch;
        QVERIFY(::chmod(QFile::encodeName(scratch.path()).constData(), 0755) == 0);
        int ready[2], answer[2];
        QVERIFY(pipe(ready) == 0 && pipe2(answer, O_CLOEXEC) == 0);
        rfdll::HolderSources sources;
        sources.utmp = QFile::encodeName(scratch.filePath("utmp")).toStdString();
        const pid_t holder = fork();
        if (holder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(pty.path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0 || (how == "flock" && flock(fd, LOCK_EX) != 0) || ::write(ready[1], "y", 1) != 1)
                _exit(1);
            if (how == "started" && fork() == 0) {  // the look, once its parent's command line names the port
                for (int i = 0; i < 1000 && rfdll::procFile(getppid(), "cmdline", 4096).find(pty.path.toStdString()) ==
                                                std::string::npos;
                     ++i)
                    ::poll(nullptr, 0, 10);
                tellLookAsNobody(pty.path, sources, answer[1]);
            }
            if (how == "argument" || how == "started") {
                ::close(fd);   // named only: a getty's command line before it opens its line
                int never[2];  // what the shell waits to read
                if (pipe(never) != 0 || dup2(never[0], 0) != 0)
                    _exit(1);
                execl("/bin/sh", "sh", "-c", "read x", "getty", pty.path.constData(), nullptr);
                _exit(1);
            }
            for (;;)
                pause();
        }
        ::close(ready[1]);
        char c = 'n';
        pollfd p{ready[0], POLLIN, 0};
        QVERIFY(::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1 && c == 'y');
        ::close(ready[0]);
        ::close(answer[1]);
        if (how == "utmp") {
            utmp record{};
            record.ut_type = LOGIN_PROCESS;
            record.ut_pid = holder;
            const QByteArray line = pty.path.mid(5);
            std::memcpy(record.ut_line, line.constData(), std::size_t(line.size()));
            QFile file(QString::fromStdString(sources.utmp));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(reinterpret_cast<const char *>(&record), sizeof record);
            file.close();
        }
        if (how == "argument")  // the shell has its command line once it waits
            QTRY_VERIFY_WITH_TIMEOUT(
                rfdll::procFile(holder, "cmdline", 4096).find(pty.path.toStdString()) != std::string::npos, 10000);
        const Seen seen = how == "started" ? seenOn(answer[0]) : lookAsNobody(pty.path, sources);
        if (how != "started")
            ::close(answer[0]);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        QCOMPARE(seen.sign, sign);
        QCOMPARE(seen.pid, sign.isEmpty() ? 0L : long(holder));
        if (sign.isEmpty())
            QVERIFY(seen.unchecked);
    }

    // Text from outside is shown by one rule, in the trace as in the setup
    // helper: control characters of either set, raw or as UTF-8, and the
    // characters that turn the text around become \xHH; other UTF-8 stays.
    void printable_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("plain and UTF-8") << QByteArray("ttyUSB0 caf\xC3\xA9") << QByteArray("ttyUSB0 caf\xC3\xA9");
        QTest::newRow("C0 and DEL") << QByteArray("a\nb\x1B[2J\x7F") << QByteArray("a\\x0Ab\\x1B[2J\\x7F");
        QTest::newRow("C1, raw") << QByteArray("x\x9B"
                                               "2J\x9D"
                                               "0;t\x9C")
                                 << QByteArray("x\\x9B2J\\x9D0;t\\x9C");
        QTest::newRow("C1 as UTF-8") << QByteArray("x\xC2\x9B"
                                                   "2J\xC2\x85")
                                     << QByteArray("x\\xC2\\x9B2J\\xC2\\x85");
        QTest::newRow("right to left") << QByteArray("a\xE2\x80\xAE"
                                                     "b")
                                       << QByteArray("a\\xE2\\x80\\xAEb");
        QTest::newRow("cut UTF-8") << QByteArray("a\xC3") << QByteArray("a\\xC3");
    }
    void printable()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        QCOMPARE(QByteArray::fromStdString(rfdll::printable(text.toStdString())), shown);

        QTemporaryDir dir;
        const QString file = dir.filePath("trace");
        qputenv("RFDLL_TRACE", QFile::encodeName(file));
        rfdll::configureTrace(rfdll::currentSettings());
        rfdll::traceNote(text.toStdString(), text.toStdString());
        qunsetenv("RFDLL_TRACE");
        rfdll::configureTrace(rfdll::currentSettings());
        QFile trace(file);
        QVERIFY(trace.open(QIODevice::ReadOnly));
        const QByteArray line = trace.readAll();
        QVERIFY2(line.endsWith(" " + shown + " " + shown + "\n"), line.constData());
    }
};

QTEST_GUILESS_MAIN(Holders)
#include "test_holders.moc"
