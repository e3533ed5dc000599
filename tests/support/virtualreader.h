// Runs the virtual reader (rfemu, or the simulated board) for a test and reads its log.
#ifndef VIRTUALREADER_H
#define VIRTUALREADER_H

#include <QProcess>
#include <QString>
#include <QStringList>

class VirtualReader {
public:
    explicit VirtualReader(const QStringList &args = {});
    // Another program that plays a reader the same way (rfboard), with its log alike.
    VirtualReader(const QString &program, const QStringList &args);
    ~VirtualReader();
    VirtualReader(const VirtualReader &) = delete;
    VirtualReader &operator=(const VirtualReader &) = delete;

    bool started() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }  // the pseudo-terminal it plays on

    // Waits up to timeoutMs for a log line equal to line, counting the lines
    // seen so far too. Returns whether it came.
    bool waitForLine(const QString &line, int timeoutMs = 3000);
    // Every log line so far (not counting the path), after reading what is there.
    QStringList lines();
    // Waits for the reader to end by itself; returns its exit code, or -1.
    int waitForExit(int timeoutMs = 3000);
    void stop();

private:
    void readAvailable();

    QProcess m_process;
    QString m_path;
    QByteArray m_partial;
    QStringList m_lines;
};

#endif  // VIRTUALREADER_H
