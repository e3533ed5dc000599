// The scenario of a reader that is unplugged and plugged in again, as the
// take-back's tests play it: the reader on a link (so that it comes back at
// the same path, whatever number its terminal gets), connected and given a
// first command; unplugged, its terminal and link gone, and where noticed a
// command that finds it gone; then back on the link with back's arguments.
#ifndef REPLUG_H
#define REPLUG_H

#include "porttest.h"
#include "virtualreader.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

struct Replug {
    QTemporaryDir dir;  // the link's folder; a test may keep its trace here too
    QString link = dir.filePath("reader");
    std::unique_ptr<VirtualReader> emu;
    Opened opened;  // the connection from before the unplug
};

// Plays the scenario up to the reader's return, connecting with open; first:
// rfemu's arguments before the unplug. Each step fails with its own message,
// and the test stops when QTest::currentTestFailed().
inline void replug(Replug &r, const QStringList &first, const QStringList &back, bool noticed,
                   const std::function<Opened()> &open)
{
    usePorts({r.link});
    r.emu = std::make_unique<VirtualReader>(first + QStringList{"--link", r.link});
    QVERIFY(r.emu->started());
    r.opened = open();
    QVERIFY2(r.opened.handle > 0, qPrintable(QString::number(r.opened.handle)));
    QCOMPARE(turn_on(r.opened.handle), RFDLL_OK);

    r.emu->stop();  // unplugged: its terminal and its link are gone
    QVERIFY(!QFileInfo(r.link).isSymLink());
    if (noticed)
        QCOMPARE(turn_off(r.opened.handle), RFDLL_E_IO);
    r.emu = std::make_unique<VirtualReader>(back + QStringList{"--link", r.link});
    QVERIFY(r.emu->started());
}

#endif  // REPLUG_H
