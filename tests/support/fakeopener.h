// A stand-in for the desktop's opener (xdg-open), first on PATH: it appends
// each argument it gets, one a line, to a log file.
#ifndef FAKEOPENER_H
#define FAKEOPENER_H

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

class FakeOpener {
public:
    FakeOpener() : m_oldPath(qgetenv("PATH"))
    {
        QFile script(m_dir.filePath("xdg-open"));
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.log\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", m_dir.path().toLocal8Bit() + ':' + m_oldPath);
    }
    ~FakeOpener() { qputenv("PATH", m_oldPath); }

    // The arguments of every run so far, as the opener got them.
    QByteArrayList argumentBytes() const
    {
        QFile log(m_dir.filePath("xdg-open.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        QByteArrayList lines = log.readAll().split('\n');
        lines.removeLast();
        return lines;
    }
    QStringList arguments() const
    {
        QStringList lines;
        for (const QByteArray &line : argumentBytes())
            lines += QString::fromLocal8Bit(line);
        return lines;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

#endif  // FAKEOPENER_H
