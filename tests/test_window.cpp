// The main window against the scripted reader library (offscreen).
#include "application.h"
#include "fakeopener.h"
#include "fakerfdll.h"
#include "rfdllbinding.h"
#include "rwrf.h"

#include <QAccessible>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

#include <signal.h>

using fakerfdll::Call;
using fakerfdll::Fn;

namespace {

const QString kBlank(90, ' ');

struct Control {
    const char *name;
    QRect geometry;
    const char *text;
    bool enabled;
    int pixelSize;
    bool bold;
};

// The stored layout, control by control.
const Control kControls[] = {
    {"lstexesta", {8, 16, 270, 249}, nullptr, true, 24, true},
    {"Button1", {328, 8, 129, 57}, "Setup Driver", true, 16, true},
    {"butOpen", {328, 96, 124, 39}, "Connet Reader", true, 11, false},
    {"butBeep", {328, 142, 124, 39}, "Beeper", false, 11, false},
    {"butWr", {328, 188, 124, 39}, "Power ON", false, 11, false},
    {"butRD", {328, 235, 124, 39}, "Power OFF", false, 11, false},
    {"butClose", {328, 281, 124, 39}, "Disconnect Reader", true, 11, false},
    {"butExit", {328, 328, 124, 39}, "EXIT", true, 11, false},
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm1> form;

    void click(QPushButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
    bool deviceButtons(bool enabled) const
    {
        return form->butWr->isEnabled() == enabled && form->butRD->isEnabled() == enabled &&
               form->butBeep->isEnabled() == enabled;
    }
    QString m_boxText;
    // Accepts the next message box as soon as it shows; the reference holds
    // its text by then.
    const QString &acceptNextBox()
    {
        m_boxText.clear();
        QTimer::singleShot(0, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                m_boxText = box->text();
                box->accept();
            }
        });
        return m_boxText;
    }
    void connectOk()
    {
        fakerfdll::scriptOpen(5, 0);
        click(form->butOpen);
        QCOMPARE(form->lstexesta->text(), "Open com1 OK");
    }

private slots:
    void init()
    {
        fakerfdll::reset();
        readerHandle = -1;
        form = std::make_unique<TForm1>();
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }
    void cleanup() { form.reset(); }

    void layout()
    {
        QCOMPARE(form->windowTitle(), "Form1");
        // Where it opens and its outer size, frame included (this platform
        // reports a frame of its own); the controls fit inside.
        QCOMPARE(form->frameGeometry(), QRect(359, 110, 511, 451));
        for (const Control &c : kControls) {
            auto *w = form->findChild<QWidget *>(c.name);
            QVERIFY2(w, c.name);
            QCOMPARE(w->geometry(), c.geometry);
            QCOMPARE(w->isEnabled(), c.enabled);
            QCOMPARE(w->font().pixelSize(), c.pixelSize);
            QCOMPARE(w->font().bold(), c.bold);
            if (auto *b = qobject_cast<QPushButton *>(w)) {
                QCOMPARE(b->text(), c.text);
                QVERIFY(b->autoDefault());
                // Only the focused button answers Enter; none is the default.
                QCOMPARE(b->isDefault(), b->hasFocus());
            }
        }
        QCOMPARE(form->lstexesta->text(), kBlank);
        QVERIFY(form->lstexesta->autoFillBackground());
        QVERIFY(!form->lstexesta->wordWrap());
        QCOMPARE(form->lstexesta->alignment(), Qt::AlignLeft | Qt::AlignTop);
        QCOMPARE(form->findChildren<QWidget *>().size(), 8);  // nothing else
        // Start-up calls nothing in the reader library.
        QCOMPARE(fakerfdll::calls(), std::vector<Call>{});
    }

    void clickPaths()
    {
        connectOk();
        QVERIFY(deviceButtons(true));

        fakerfdll::scriptTurnOn(0);
        click(form->butWr);
        QCOMPARE(form->lstexesta->text(), " Power ON OK ");
        fakerfdll::scriptTurnOff(3);
        click(form->butRD);
        QCOMPARE(form->lstexesta->text(), " Power OFF error ");
        click(form->butBeep);
        QCOMPARE(form->lstexesta->text(), " Power OFF error ");  // beep leaves the label alone
        click(form->butClose);
        QCOMPARE(form->lstexesta->text(), " Power OFF error ");  // so does disconnect
        QVERIFY(deviceButtons(false));

        QCOMPARE(fakerfdll::calls(), (std::vector<Call>{{Fn::AutoOpen, 0, 0},
                                                        {Fn::TurnOn, 5, 0},
                                                        {Fn::Beep, 5, 1},
                                                        {Fn::TurnOff, 5, 0},
                                                        {Fn::Beep, 5, 1},
                                                        {Fn::Beep, 5, 1},
                                                        {Fn::CloseComm, 5, 0}}));
        click(form->butWr);  // disabled: takes no click
        QCOMPARE(fakerfdll::count(Fn::TurnOn), 1);
    }

    void failedConnects()
    {
        fakerfdll::scriptOpen(0);
        click(form->butOpen);
        QCOMPARE(form->lstexesta->text(), "Open COMx error");
        QVERIFY(deviceButtons(false));

        connectOk();
        fakerfdll::scriptOpen(-2);
        click(form->butOpen);
        QCOMPARE(form->lstexesta->text(), "Open COMx error");
        QVERIFY(deviceButtons(true));  // still enabled after a good connect
        QCOMPARE(readerHandle, -2);
    }

    void disconnectWithoutConnection()
    {
        form->lstexesta->setText("kept");
        click(form->butClose);
        QVERIFY(deviceButtons(false));
        QCOMPARE(form->lstexesta->text(), "kept");
        QCOMPARE(fakerfdll::calls(), std::vector<Call>{});
    }

    void focusStartsOnExitAndEnterCloses()
    {
        QCOMPARE(QApplication::focusWidget(), form->butExit);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(!form->isVisible());
        QCOMPARE(readerHandle, 0);  // the close released (nothing to close)
        QCOMPARE(fakerfdll::count(Fn::CloseComm), 0);
    }

    // Tab, Shift+Tab and the arrows move along the tab order, over the
    // enabled buttons only.
    void keyboardNavigation_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("key");
        QTest::addColumn<QStringList>("visits");
        const QStringList forward{"butClose", "butOpen", "Button1", "butExit"};
        const QStringList backward{"Button1", "butOpen", "butClose", "butExit"};
        QTest::newRow("tab") << false << int(Qt::Key_Tab) << forward;
        QTest::newRow("backtab") << false << int(Qt::Key_Backtab) << backward;
        QTest::newRow("down") << false << int(Qt::Key_Down) << forward;
        QTest::newRow("right") << false << int(Qt::Key_Right) << forward;
        QTest::newRow("up") << false << int(Qt::Key_Up) << backward;
        QTest::newRow("left") << false << int(Qt::Key_Left) << backward;
        QTest::newRow("tab, connected") << true << int(Qt::Key_Tab)
                                        << QStringList{"butBeep", "butClose", "butOpen", "Button1",
                                                       "butWr",   "butRD",    "butExit"};
    }
    void keyboardNavigation()
    {
        QFETCH(bool, connected);
        QFETCH(int, key);
        QFETCH(QStringList, visits);
        if (connected) {
            connectOk();
            form->butExit->setFocus();
        }
        QStringList seen;
        for (int i = 0; i < visits.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
            seen << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(seen, visits);
    }

    void enterAndSpaceClickTheFocusedButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("enter") << int(Qt::Key_Return);
        QTest::newRow("keypad enter") << int(Qt::Key_Enter);
        QTest::newRow("space") << int(Qt::Key_Space);
    }
    void enterAndSpaceClickTheFocusedButton()
    {
        QFETCH(int, key);
        form->butOpen->setFocus();
        fakerfdll::scriptOpen(5, 2);
        QTest::keyClick(form->butOpen, Qt::Key(key));
        QCOMPARE(form->lstexesta->text(), "Open com3 OK");
    }

    void escapeDoesNothing()
    {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(form->isVisible());
        QCOMPARE(QApplication::focusWidget(), form->butExit);
        QCOMPARE(fakerfdll::calls(), std::vector<Call>{});
    }

    // Every way of closing runs the release; an open handle is closed once.
    void closing_data()
    {
        QTest::addColumn<bool>("connect");
        QTest::addColumn<bool>("disconnectFirst");
        QTest::addColumn<bool>("viaExit");
        QTest::addColumn<int>("closes");
        QTest::newRow("EXIT, connected") << true << false << true << 1;
        QTest::newRow("close box, connected") << true << false << false << 1;
        QTest::newRow("EXIT, after disconnect") << true << true << true << 0;
        QTest::newRow("close box, never connected") << false << false << false << 0;
    }
    void closing()
    {
        QFETCH(bool, connect);
        QFETCH(bool, disconnectFirst);
        QFETCH(bool, viaExit);
        QFETCH(int, closes);
        if (connect)
            connectOk();
        if (disconnectFirst)
            click(form->butClose);
        fakerfdll::reset();

        if (viaExit)
            click(form->butExit);
        else
            form->close();
        QVERIFY(!form->isVisible());
        QCOMPARE(fakerfdll::count(Fn::CloseComm), closes);
        QCOMPARE(readerHandle, 0);

        form->close();  // a second request: runs the release again, finds nothing open
        QCOMPARE(fakerfdll::count(Fn::CloseComm), closes);
    }

    // A signal that asks the program to end closes the window as the close
    // box does: the reader is released. (Each is raised once only: the
    // second of a kind ends the process.)
    void closingSignal_data()
    {
        QTest::addColumn<int>("number");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void closingSignal()
    {
        QFETCH(int, number);
        connectOk();
        fakerfdll::reset();
        raise(number);
        QTRY_VERIFY(!form->isVisible());
        QCOMPARE(fakerfdll::calls(), (std::vector<Call>{{Fn::CloseComm, 5, 0}}));
        QCOMPARE(readerHandle, 0);
    }

    // An exception from inside the library shows in a box; the program runs
    // on. The handler catches it itself: a click that comes as a signal
    // alone, with no event around it for Application::notify to catch,
    // shows the same box.
    void exceptionShownAndProgramRunsOn_data()
    {
        QTest::addColumn<bool>("signalOnly");
        QTest::newRow("mouse click") << false;
        QTest::newRow("clicked signal, no event") << true;
    }
    void exceptionShownAndProgramRunsOn()
    {
        QFETCH(bool, signalOnly);
        connectOk();
        fakerfdll::scriptThrow(Fn::TurnOn, "reader library fault");
        const QString &shown = acceptNextBox();
        if (signalOnly)
            form->butWr->click();
        else
            click(form->butWr);
        QCOMPARE(shown, "reader library fault");
        QVERIFY(form->isVisible());
        QCOMPARE(form->lstexesta->text(), "Open com1 OK");  // the handler did not finish
        QVERIFY(deviceButtons(true));
        QCOMPARE(readerHandle, 5);

        click(form->butBeep);
        QCOMPARE(fakerfdll::calls().back(), (Call{Fn::Beep, 5, 1}));
    }

    // A release that throws while the window closes: the box shows, and the
    // window stays open with the connection as it was; closing again works.
    void failedReleaseKeepsTheWindowOpen()
    {
        connectOk();
        fakerfdll::scriptThrow(Fn::CloseComm, "close fault");
        const QString &shown = acceptNextBox();
        click(form->butExit);
        QCOMPARE(shown, "close fault");
        QVERIFY(form->isVisible());
        QCOMPARE(readerHandle, 5);

        form->close();
        QVERIFY(!form->isVisible());
        QCOMPARE(readerHandle, 0);
        QCOMPARE(fakerfdll::count(Fn::CloseComm), 2);
    }

    // A text wider than the label is cut at its right edge: one line, and the
    // label keeps its size.
    void longTextIsCutNotWrapped()
    {
        QLabel *label = form->lstexesta;
        label->setText(QString("Open com%1 OK").arg(QString(60, 'F')));
        QCOMPARE(label->size(), QSize(270, 249));
        const QImage image = label->grab().toImage();
        const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
        int lowestInk = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != background)
                    lowestInk = y;
        QVERIFY(lowestInk > 0);
        QVERIFY2(lowestInk < 2 * label->fontMetrics().height(), qPrintable(QString::number(lowestInk)));
        // Ink reaches the right edge: the text runs on beyond it.
        bool inkAtEdge = false;
        for (int y = 0; y < image.height(); ++y)
            inkAtEdge |= image.pixel(image.width() - 2, y) != background;
        QVERIFY(inkAtEdge);
    }

    void setupDriverWhileConnected()
    {
        FakeOpener opener;
        connectOk();
        fakerfdll::reset();
        click(form->Button1);
        QTRY_COMPARE(opener.arguments(), QStringList{QCoreApplication::applicationDirPath() + "/PreInstaller.exe"});
        QCOMPARE(fakerfdll::calls(), std::vector<Call>{});  // the connection is left alone
        QCOMPARE(readerHandle, 5);
        QVERIFY(deviceButtons(true));
    }

    void accessibleNames()
    {
        for (QPushButton *b : form->findChildren<QPushButton *>()) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(b);
            QVERIFY(a);
            QCOMPARE(a->text(QAccessible::Name), b->text());
            QCOMPARE(a->role(), QAccessible::PushButton);
        }
        connectOk();
        QAccessibleInterface *label = QAccessible::queryAccessibleInterface(form->lstexesta);
        QCOMPARE(label->text(QAccessible::Name), "Open com1 OK");
    }
};

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window.moc"
