// One setup helper per user: a second start asks the running one to come to
// the front, and ends.
#ifndef PORTSETUP_ONEINSTANCE_H
#define PORTSETUP_ONEINSTANCE_H

#include <QObject>
#include <QString>

class QLocalServer;

class OneInstance : public QObject {
    Q_OBJECT
public:
    explicit OneInstance(QObject *parent = nullptr);

    // Where this user's running helper listens: in $XDG_RUNTIME_DIR when it
    // is this user's own, else in the temporary folder under the user's id.
    static QString defaultPath();

    // Becomes the running helper at path, and true; false when one already
    // runs there and has been asked to come to the front. A path this user
    // does not own is never asked, nor listened on: the helper then runs
    // alone, unreachable.
    bool claim(const QString &path);

signals:
    void frontWanted();  // a second start asked for the window

private:
    QLocalServer *m_server = nullptr;
};

#endif  // PORTSETUP_ONEINSTANCE_H
