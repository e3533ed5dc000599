// Another process that holds (or held) a port, for the tests of what the
// library takes for a port in use.
#ifndef OTHERPROCESS_H
#define OTHERPROCESS_H

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Another process with a port: it opens path and does what `how` says,
// then stays until released (or, for ExclusiveThenDie, ends at once, as a
// client that crashed would). With a name, it gives itself that name (as
// the system shows it, cut to 15 bytes) before it opens the port. Forked,
// so the child only makes system calls.
class OtherProcess {
public:
    enum How { Idle, Open, Lock, ExclusiveThenDie };

    OtherProcess(const QString &path, How how, const QByteArray &name = {})
    {
        const QByteArray file = path.toLocal8Bit();
        int go[2], ready[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // Nothing of the test's own: only the two pipes, moved out of the way.
            dup2(go[0], 1000);
            dup2(ready[1], 1001);
            close_range(3, 999, 0);
            close_range(1002, ~0U, 0);
            if (!name.isEmpty())
                prctl(PR_SET_NAME, name.constData());
            int fd = how == Idle ? 0 : ::open(file.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (how == Lock && fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0)
                fd = -1;
            if (how == ExclusiveThenDie && fd >= 0 && ioctl(fd, TIOCEXCL) != 0)
                fd = -1;
            const char c = fd >= 0 ? 'y' : 'n';
            if (::write(1001, &c, 1) != 1 || how == ExclusiveThenDie)
                _exit(0);
            char ignored;
            while (::read(1000, &ignored, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(go[0]);
        ::close(ready[1]);
        m_go = go[1];
        pollfd p{ready[0], POLLIN, 0};
        char c = 'n';
        m_ready = ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        if (how == ExclusiveThenDie)
            release();
    }
    ~OtherProcess() { release(); }
    bool ready() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    // Lets the process end, and waits until it has ended but leaves it
    // unreaped: a zombie, which still answers kill(pid, 0).
    void endUnreaped()
    {
        if (m_go >= 0)
            ::close(m_go);
        m_go = -1;
        siginfo_t info{};
        if (m_pid > 0)
            waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    }
    // Lets the process end, and waits until it has.
    void release()
    {
        if (m_go >= 0)
            ::close(m_go);
        m_go = -1;
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
    bool m_ready = false;
};

#endif  // OTHERPROCESS_H
