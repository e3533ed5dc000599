// What the tests of ports and connections share: choosing the ports,
// connecting, looking at a port's descriptors and settings from outside
// the library, and UUCP lock files.
#ifndef PORTTEST_H
#define PORTTEST_H

#include "linesettings.h"
#include "rfdll.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

inline void usePorts(const QStringList &ports) { qputenv("RFDLL_PORTS", ports.join(':').toLocal8Bit()); }

struct Opened {
    int32_t handle = 0;
    int32_t port = -1;
};

inline Opened openReader()
{
    Opened o;
    o.handle = auto_open(&o.port);
    return o;
}

// The trace written to file, once the library has let the file go (the
// setting unset, and a connect that reads it again with no port to try);
// nothing if it cannot be read.
inline std::optional<QByteArray> finishedTrace(const QString &file)
{
    qunsetenv("RFDLL_TRACE");
    usePorts({":"});
    openReader();
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// How many of this process's descriptors refer to path (also once the
// device has been removed, which the kernel shows as "path (deleted)").
inline int descriptorsOn(const QString &path)
{
    int n = 0;
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const QString target = QString::fromStdString(std::filesystem::read_symlink(fd.path(), ec).string());
        n += target == path || target == path + " (deleted)";
    }
    return n;
}

// Settings no reader line has: 9600 baud, 7E2, a cooked, echoing terminal.
inline void setTerminalLike(const QString &path)
{
    const int fd = ::open(qPrintable(path), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    tcgetattr(fd, &t);
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
    t.c_cc[VMIN] = 1;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    ::close(fd);
}

// A UUCP lock file in /var/lock naming pid (as ten ASCII digits, or as a
// binary int), removed again at the end.
class LockFile {
public:
    LockFile(const QString &name, long pid, bool binary = false) : m_path("/var/lock/" + name)
    {
        QFile f(m_path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return;
        if (binary) {
            const int value = static_cast<int>(pid);
            m_made = f.write(reinterpret_cast<const char *>(&value), sizeof value) == sizeof value;
        } else {
            m_made = f.write(QByteArray::number(qlonglong(pid)).rightJustified(10, ' ') + "\n") == 11;
        }
    }
    ~LockFile()
    {
        if (m_made)
            QFile::remove(m_path);
    }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
    bool made() const { return m_made; }

private:
    QString m_path;
    bool m_made = false;
};

// The lock file name for a pseudo-terminal, /dev/pts/5 -> LCK..pts_5.
inline QString lockNameOf(const QString &pty) { return "LCK.." + QString(pty).remove(0, 5).replace('/', '_'); }

#endif  // PORTTEST_H
