/*
 * Keeps one setup helper per user. claim() takes a lock file beside the socket path, so starts at
 * the same moment go one after the other. It then either reaches a helper already listening there
 * and asks it to the front, or listens itself. Before anything connects to the path or removes it,
 * mayUse() checks it. Once listening, every message with a newline from a later start emits
 * frontWanted().
 */
#include "oneinstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kRequest[] = "front\n";
constexpr int kWaitMs = 2000;

// Nothing there, or a socket of this user's.
bool mayUse(const QString &path, bool &exists)
{
    struct stat st {};
    exists = ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    return !exists || (S_ISSOCK(st.st_mode) && st.st_uid == ::getuid());
}

}  // namespace

OneInstance::OneInstance(QObject *parent) : QObject(parent) {}

QString OneInstance::defaultPath()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime.startsWith('/') && ::stat(runtime.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
        return QFile::decodeName(runtime) + "/rfreader-setup";
    return QDir::tempPath() + "/rfreader-setup-" + QString::number(::getuid());
}

bool OneInstance::claim(const QString &path)
{
    // Two started at once take turns here, so that the second finds the first.
    QLockFile lock(path + ".lock");
    lock.setStaleLockTime(0);
    // When the wait runs out, locked is false and claim still goes on: a listener that is found is
    // asked, and otherwise the helper runs without listening.
    const bool locked = lock.tryLock(kWaitMs);
    bool exists = false;
    if (!mayUse(path, exists))
        return true;
    if (exists) {
        QLocalSocket peer;
        peer.connectToServer(path);
        if (peer.waitForConnected(kWaitMs)) {
            peer.write(kRequest);
            // A helper counts as found only once the request has been written; a failed connect or
            // write within kWaitMs falls through to removing the path.
            if (peer.waitForBytesWritten(kWaitMs)) {
                peer.disconnectFromServer();
                return false;
            }
        }
        QLocalServer::removeServer(path);  // left by a helper that has ended
    }
    if (!locked)
        return true;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // Several connections may be waiting at one signal, so all are drained; each socket
        // deletes itself when it disconnects.
        while (QLocalSocket *peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // Any chunk that holds a newline emits once, so two requests read in one chunk
                // emit a single frontWanted().
                if (peer->readAll().contains('\n'))
                    emit frontWanted();
            });
        }
    });
    if (!m_server->listen(path)) {
        delete m_server;
        m_server = nullptr;
    }
    return true;
}
