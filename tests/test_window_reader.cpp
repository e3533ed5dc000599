// The whole chain in one process: the window, the reader operations, the
// real librfdll.so, a pseudo-terminal and the virtual reader.
#include "application.h"
#include "rfdllbinding.h"
#include "rwrf.h"
#include "virtualreader.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

// Drives the window by mouse clicks against virtual readers on pseudo-terminals and checks both
// the status label and the lines each reader logs.
class WindowReaderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm1> form;

    void click(QPushButton *b) { QTest::mouseClick(b, Qt::LeftButton); }
    QString status() const { return form->lstexesta->text(); }

private slots:
    void init()
    {
        // Set before the window is made, so every test runs with it.
        qputenv("RFDLL_TIMEOUT_MS", "200");
        // Resets the global handle so that no value carries over from an earlier test. The tests
        // expect 0 after a close.
        readerHandle = -1;
        form = std::make_unique<TForm1>();
        form->show();
    }
    void cleanup() { form.reset(); }

    void operatorSession()
    {
        // The first port in the list is silent, so connecting goes past it, and the status names
        // com2, the second port.
        VirtualReader idle({"--silent"}), reader;
        QVERIFY(idle.started() && reader.started());
        // The ports are given as one colon-separated list.
        qputenv("RFDLL_PORTS", (idle.path() + ':' + reader.path()).toLocal8Bit());

        click(form->butOpen);
        QCOMPARE(status(), "Open com2 OK");
        QVERIFY(form->butWr->isEnabled());
        click(form->butWr);
        QCOMPARE(status(), " Power ON OK ");
        click(form->butRD);
        QCOMPARE(status(), " Power OFF OK ");
        click(form->butBeep);
        QVERIFY(reader.waitForLine("beep"));
        click(form->butExit);
        QVERIFY(reader.waitForLine("port closed"));
        // Opening also logs "identify". Each power command is followed by a beep, then the Beeper
        // click adds one more.
        QCOMPARE(reader.lines(), (QStringList{"port opened", "identify", "power on", "beep", "power off", "beep",
                                              "beep", "port closed"}));
    }

    void readerFailures()
    {
        // This reader opens but refuses commands.
        VirtualReader refusing({"--refuse"});
        qputenv("RFDLL_PORTS", refusing.path().toLocal8Bit());
        click(form->butOpen);
        QCOMPARE(status(), "Open com1 OK");
        click(form->butWr);
        QCOMPARE(status(), " Power ON error ");
        // A beep still follows the refused power-on command.
        QVERIFY(refusing.waitForLine("beep"));  // the beep follows all the same
        click(form->butClose);
        QVERIFY(refusing.waitForLine("port closed"));
        QVERIFY(!form->butWr->isEnabled());

        VirtualReader silent({"--silent"});
        qputenv("RFDLL_PORTS", silent.path().toLocal8Bit());
        click(form->butOpen);
        // A reader that never answers makes the connect fail, and the buttons stay off after the
        // earlier disconnect.
        QCOMPARE(status(), "Open COMx error");
        QVERIFY(!form->butWr->isEnabled());
    }

    // Unplugged while connected: the next command fails at once.
    void unplugged()
    {
        // The virtual reader runs with --hangup-after 1.
        auto reader = std::make_unique<VirtualReader>(QStringList{"--hangup-after", "1"});
        qputenv("RFDLL_PORTS", reader->path().toLocal8Bit());
        click(form->butOpen);
        QCOMPARE(status(), "Open com1 OK");
        click(form->butWr);
        QCOMPARE(status(), " Power ON error ");
        // The virtual reader has exited with status 0 before the next click.
        QCOMPARE(reader->waitForExit(), 0);
        click(form->butRD);
        QCOMPARE(status(), " Power OFF error ");
        form->close();  // closing a dead line is fine
        // Closing the window releases the handle even though the line is gone.
        QCOMPARE(readerHandle, 0);
    }
};

int main(int argc, char *argv[])
{
    // Uses the program's own Application class, as the program does.
    Application app(argc, argv);
    WindowReaderTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_reader.moc"
