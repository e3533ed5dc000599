// rfemu run by a test that decides itself when, and whether, its log is read.
#ifndef RFEMUPROCESS_H
#define RFEMUPROCESS_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// rfemu started by the test itself, its standard output and error on pipes
// of the test's own, so that the test decides when, and whether, its log is
// read.
class Emu {
public:
    // logPipeSize: the capacity of the log's pipe (0: the system's default).
    // program: rfemu, or another that plays a reader alike (rfboard).
    explicit Emu(const QStringList &args, int logPipeSize = 0, const char *program = RFEMU_PATH)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        if (logPipeSize > 0)
            fcntl(out[0], F_SETPIPE_SZ, logPipeSize);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<QByteArray> storage{QByteArray(program)};
        for (const QString &a : args)
            storage.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        if (m_pid > 0)
            m_pidfd = int(syscall(SYS_pidfd_open, m_pid, 0));  // readable once it has ended
    }
    ~Emu()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_out, m_err, m_pidfd})
            if (fd >= 0)
                ::close(fd);
    }
    Emu(const Emu &) = delete;
    Emu &operator=(const Emu &) = delete;

    pid_t pid() const { return m_pid; }
    int logFd() const { return m_out; }

    // The first line of the log (the terminal's path), or nothing if it does
    // not come in time.
    QString firstLine(int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_log.contains('\n') && m_out >= 0 && !deadline.hasExpired())
            pump(int(deadline.remainingTime()));
        return m_log.contains('\n') ? QString::fromLocal8Bit(m_log.left(m_log.indexOf('\n'))) : QString();
    }
    // Reads the log until line has come count times.
    bool waitForLine(const QString &line, int count = 1, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (logLines().count(line) < count) {
            if (deadline.hasExpired() || m_out < 0)
                return false;
            pump(int(deadline.remainingTime()));
        }
        return true;
    }
    // Reads the log until a line that starts with prefix has come.
    bool waitForLineStarting(const QString &prefix, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        const auto seen = [&] {
            const QStringList l = logLines();
            return std::any_of(l.begin(), l.end(), [&](const QString &line) { return line.startsWith(prefix); });
        };
        while (!seen()) {
            if (deadline.hasExpired() || m_out < 0)
                return false;
            pump(int(deadline.remainingTime()));
        }
        return true;
    }
    QStringList logLines() const { return lines(m_log); }
    QStringList events() const { return logLines().mid(1); }  // the log after the path
    QStringList errorLines() const { return lines(m_errors); }

    // Waits for rfemu to end, reading its output meanwhile when readLog;
    // its exit code, 128 + the signal that ended it, or -1 if it runs on.
    int waitForExit(int timeoutMs = 3000, bool readLog = true)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_reaped) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (deadline.hasExpired())
                return -1;
            if (readLog && (m_out >= 0 || m_err >= 0))
                pump(int(deadline.remainingTime()));
            else
                poll1(m_pidfd, POLLIN, int(deadline.remainingTime()));
        }
        while (readLog && (m_out >= 0 || m_err >= 0))
            pump(100);  // what it wrote before it ended
        return m_status;
    }

    // Waits up to timeoutMs for output or the end, then reads what there is.
    void pump(int timeoutMs)
    {
        pollfd fds[3] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}, {m_reaped ? -1 : m_pidfd, POLLIN, 0}};
        if (::poll(fds, 3, timeoutMs) <= 0)
            return;
        drain(fds[0], m_out, m_log);
        drain(fds[1], m_err, m_errors);
    }

    static bool poll1(int fd, short events, int timeoutMs)
    {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

private:
    static QStringList lines(const QByteArray &text)
    {
        QStringList l = QString::fromLocal8Bit(text).split('\n');
        l.removeLast();  // after the last newline: an unfinished line, or nothing
        return l;
    }
    static void drain(const pollfd &p, int &fd, QByteArray &to)
    {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            to.append(chunk, n);
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t m_pid = -1;
    int m_pidfd = -1, m_out = -1, m_err = -1;
    bool m_reaped = false;
    int m_status = -1;
    QByteArray m_log, m_errors;
};

#endif  // RFEMUPROCESS_H
