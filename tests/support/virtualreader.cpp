/*
 * Starts the reader program and reads its standard output line by line, taking the first line as
 * the pseudo-terminal's path, so started() is true only if that line comes within five seconds.
 * readAvailable moves each finished line into m_lines, and every waiting method calls it before it
 * looks. stop ends the process with terminate, then kill, and keeps its last output.
 */
#include "virtualreader.h"

#include <QDeadlineTimer>

VirtualReader::VirtualReader(const QStringList &args) : VirtualReader(QStringLiteral(RFEMU_PATH), args) {}

VirtualReader::VirtualReader(const QString &program, const QStringList &args)
{
    m_process.setProgram(program);
    m_process.setArguments(args);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return;
    QDeadlineTimer deadline(5000);
    // The loop ends on the first line, on the deadline, or when no more output can come.
    while (m_lines.isEmpty() && !deadline.hasExpired() && m_process.waitForReadyRead(int(deadline.remainingTime())))
        readAvailable();
    if (!m_lines.isEmpty())
        m_path = m_lines.takeFirst();
}

VirtualReader::~VirtualReader() { stop(); }

void VirtualReader::readAvailable()
{
    m_partial += m_process.readAllStandardOutput();
    qsizetype newline;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(newline));
        // Bytes after the last newline stay in m_partial until a later read finishes them:
        // "ab\ncd" gives the line "ab" and keeps "cd".
        m_partial.remove(0, newline + 1);
    }
}

bool VirtualReader::waitForLine(const QString &line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    readAvailable();
    while (!m_lines.contains(line)) {
        if (deadline.hasExpired() || !m_process.waitForReadyRead(int(deadline.remainingTime())))
            return m_lines.contains(line);
        readAvailable();
    }
    return true;
}

QStringList VirtualReader::lines()
{
    m_process.waitForReadyRead(0);
    readAvailable();
    return m_lines;
}

int VirtualReader::waitForExit(int timeoutMs)
{
    if (!m_process.waitForFinished(timeoutMs))
        return -1;
    readAvailable();
    return m_process.exitCode();
}

void VirtualReader::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    // After a kill, this waits again so that the last output can be read below.
    m_process.waitForFinished(1000);
    readAvailable();
}
