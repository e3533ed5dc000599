// The setup helper's window, offscreen, over a survey made up for it: the
// list as the library orders it, the details of the selected port, and each
// fix run through pkexec (a stand-in first on PATH that logs its arguments)
// only once the user has agreed, or shown as commands where pkexec is missing.
#include "oneinstance.h"
#include "settings.h"
#include "virtualreader.h"
#include "setupwindow.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using portsetup::Port;
using rfdll::PortState;

namespace {

const char kPortAccess[] = "/usr/lib/rfreader/rfreader-port-access";

portsetup::Context context() { return {"alice", kPortAccess, "/sys/class/tty", 200, {}, {}}; }

// serial: the FTDI adapter's, on the first port.
std::vector<Port> madeUpSurvey(const std::string &serial = "A1B2C3", const portsetup::Context &c = context())
{
    std::vector<Port> ports(3);
    ports[0].report.path = "/dev/ttyUSB0";
    ports[0].report.state = PortState::NoPermission;
    ports[0].usb = rfdll::UsbIdentity{"0403", "6001", "FTDI", "FT232R USB UART", serial, "ftdi_sio", {}, {}};
    ports[0].access = portsetup::Access{"root", "dialout", 20, "crw-rw----", true, false, false, "ttyUSB0"};
    ports[1].report.path = "/dev/ttyUSB1";
    ports[1].report.state = PortState::Reader;
    ports[2].report.path = "/dev/ttyACM0";
    ports[2].report.state = PortState::Held;
    ports[2].report.holder = rfdll::Holder{900, "brltty", {}, {}};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i].index = i;
        ports[i].fixes = portsetup::fixesFor(ports[i], c);
    }
    return ports;
}

// pkexec as a script first on PATH: logs its arguments, one a line, and
// ends with the status in FAKE_PKEXEC_STATUS (0 if unset); or the script
// given.
class FakePkexec {
public:
    explicit FakePkexec(bool present = true, const QByteArray &body = {}) : m_oldPath(qgetenv("PATH"))
    {
        if (present) {
            QFile script(m_dir.filePath("pkexec"));
            script.open(QIODevice::WriteOnly);
            script.write(!body.isEmpty() ? body
                                         : "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.log\"\n"
                                           "exit ${FAKE_PKEXEC_STATUS:-0}\n");
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            qputenv("PATH", m_dir.path().toLocal8Bit() + ':' + m_oldPath);
        } else {
            qputenv("PATH", m_dir.path().toLocal8Bit());  // nothing there: no pkexec anywhere
        }
    }
    ~FakePkexec() { qputenv("PATH", m_oldPath); }
    QString dir() const { return m_dir.path(); }
    std::optional<QStringList> arguments() const
    {
        QFile log(m_dir.filePath("pkexec.log"));
        if (!log.open(QIODevice::ReadOnly))
            return std::nullopt;
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

}  // namespace

class SetupHelperWindow : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        surveys = 0;
        window = std::make_unique<SetupWindow>(
            context(),
            [this] {
                ++surveys;
                return madeUpSurvey(otherAdapter ? "Z9" : "A1B2C3");
            },
            "test ports");
        questions.clear();
        agree = true;
        otherAdapter = false;
        window->setConfirm([this](const QString &question) {
            questions += question;
            return agree;
        });
        window->show();
        QSignalSpy surveyed(window.get(), &SetupWindow::surveyed);
        window->checkAgain();
        QVERIFY(surveyed.wait(5000));
    }
    void cleanup() { window.reset(); }

    // Every port in the library's order, with its number, adapter and state;
    // the first one that needs a fix is selected, with its details and fixes.
    void listAndDetails()
    {
        auto *list = window->findChild<QTreeWidget *>("ports");
        QCOMPARE(list->topLevelItemCount(), 3);
        const QStringList rows[] = {
            {"com1", "/dev/ttyUSB0", "0403:6001 FTDI FT232R USB UART, serial A1B2C3",
             "no permission (root:dialout crw-rw----, you are not in dialout)"},
            {"com2", "/dev/ttyUSB1", "—", "reader found (RFRD, protocol 1)"},
            {"com3", "/dev/ttyACM0", "—", "held by process 900 (brltty)"},
        };
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                QCOMPARE(list->topLevelItem(r)->text(c), rows[r][c]);
        QCOMPARE(list->indexOfTopLevelItem(list->currentItem()), 0);
        QVERIFY(window->findChild<QLabel *>("details")->text().contains("alice is not in the group dialout."));
        QCOMPARE(fixButtons(), (QStringList{"Give me this adapter…", "Join the group dialout…"}));
        QVERIFY(window->findChild<QLabel *>("status")->text().contains("com2"));

        list->setCurrentItem(list->topLevelItem(1));
        QCOMPARE(fixButtons(), QStringList{});
        QVERIFY(window->findChild<QLabel *>("details")->text().contains("A reader answered here"));
    }

    // A PN532 is a reader that "Connet Reader" takes, as ours is.
    void pn532IsAReader()
    {
        SetupWindow w(
            context(),
            [] {
                std::vector<Port> ports(2);
                ports[0].report = {"/dev/ttyUSB0", {}, PortState::Silent, {}, {}};
                ports[1].report = {"/dev/ttyUSB1", {}, PortState::Pn532, {}, {}};
                ports[1].index = 1;
                return ports;
            },
            "test ports");
        QSignalSpy surveyed(&w, &SetupWindow::surveyed);
        w.checkAgain();
        QVERIFY(surveyed.wait(5000));
        QCOMPARE(w.findChild<QLabel *>("status")->text(),
                 "A reader answered on /dev/ttyUSB1, com2: \"Connet Reader\" will find it.");
        auto *list = w.findChild<QTreeWidget *>("ports");
        QCOMPARE(list->indexOfTopLevelItem(list->currentItem()), 1);
        QVERIFY(w.findChild<QLabel *>("details")->text().contains("A PN532 NFC controller answered here"));
    }

    // A window closed while its survey still runs leaves nothing behind:
    // the survey's thread ends and goes once the survey is over.
    void closedDuringASurvey()
    {
        QSemaphore go;
        QPointer<QThread> surveying;
        std::atomic<bool> started = false;
        auto w = std::make_unique<SetupWindow>(
            context(),
            [&] {
                surveying = QThread::currentThread();
                started = true;
                go.acquire();
                return madeUpSurvey();
            },
            "test ports");
        w->checkAgain();
        QTRY_VERIFY_WITH_TIMEOUT(started, 5000);
        w.reset();
        go.release();
        QTRY_VERIFY_WITH_TIMEOUT(surveying.isNull(), 5000);
    }

    // A fix runs through pkexec, with the program and its arguments as a
    // list, once the user agrees; then the ports are checked again, and what
    // the fix says (log out and in again, ...) stays in view.
    void fixThroughPkexec_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("agreed");
        QTest::addColumn<QStringList>("pkexecGot");
        QTest::addColumn<QString>("said");
        const QStringList rule{kPortAccess, "0403", "6001", "A1B2C3"};
        const QStringList group{"/usr/sbin/usermod", "-a", "-G", "dialout", "alice"};
        QTest::newRow("access, agreed") << "Give me this adapter…" << true << rule
                                        << "The rule is in place. If the port does not open now, unplug the adapter";
        QTest::newRow("access, declined") << "Give me this adapter…" << false << QStringList{} << "";
        QTest::newRow("group, agreed") << "Join the group dialout…" << true << group
                                       << "alice is in the group dialout from the next login on: log out and in again.";
        QTest::newRow("group, declined") << "Join the group dialout…" << false << QStringList{} << "";
    }
    void fixThroughPkexec()
    {
        QFETCH(QString, button);
        QFETCH(bool, agreed);
        QFETCH(QStringList, pkexecGot);
        QFETCH(QString, said);
        FakePkexec pkexec;
        agree = agreed;
        QSignalSpy finished(window.get(), &SetupWindow::fixFinished);
        QSignalSpy surveyed(window.get(), &SetupWindow::surveyed);
        click(button);
        QCOMPARE(questions.size(), 1);
        if (!agreed) {
            QTest::qWait(200);  // a pkexec started by mistake would have written by now
            QCOMPARE(pkexec.arguments(), std::nullopt);
            QCOMPARE(finished.size(), 0);
            QCOMPARE(surveys, 1);
            return;
        }
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(pkexec.arguments(), pkexecGot);
        QVERIFY(surveyed.wait(5000));
        QCOMPARE(surveys, 2);
        auto *status = window->findChild<QLabel *>("status");
        QVERIFY2(status->text().startsWith(said) && status->text().endsWith("\"Connet Reader\" will find it."),
                 qPrintable(status->text()));
        QSignalSpy again(window.get(), &SetupWindow::surveyed);
        window->checkAgain();
        QVERIFY(again.wait(5000));
        QVERIFY(!status->text().contains(said));  // said once, not at every check
    }

    // A survey that ends while the question is open (Check again was
    // clicked just before the fix) changes neither the fix that was asked
    // about nor what runs once the user agrees, though the adapter there is
    // another one now.
    void surveyEndsDuringTheQuestion()
    {
        FakePkexec pkexec;
        QSignalSpy finished(window.get(), &SetupWindow::fixFinished);
        window->setConfirm([this](const QString &question) {
            questions += question;
            otherAdapter = true;
            QSignalSpy surveyed(window.get(), &SetupWindow::surveyed);
            window->checkAgain();
            return surveyed.wait(5000);
        });
        click("Give me this adapter…");
        QCOMPARE(questions.size(), 1);
        QVERIFY(questions[0].contains("serial A1B2C3"));
        QCOMPARE(window->ports().at(0).usb->serial, "Z9");
        QVERIFY(finished.wait(5000));
        QCOMPARE(pkexec.arguments(), (QStringList{kPortAccess, "0403", "6001", "A1B2C3"}));
    }

    // Names and strings a device or another program chose are shown as they
    // are, never read as markup: here the adapter's product string, which
    // would otherwise hide the rest of the details and, in the question, the
    // rule that is about to be written. A path that is not UTF-8 shows its
    // bytes.
    void foreignStringsShownAsText()
    {
        FakePkexec pkexec;
        SetupWindow w(
            context(),
            [] {
                std::vector<Port> ports = madeUpSurvey();
                ports[0].usb->productName = "<b>FT232R</b> <!--";
                ports[0].fixes = portsetup::fixesFor(ports[0], context());
                ports[1].report.path = "/dev/ttyUSB\xff";
                return ports;
            },
            "test ports");  // asks with its own message box
        w.show();
        QSignalSpy surveyed(&w, &SetupWindow::surveyed);
        w.checkAgain();
        QVERIFY(surveyed.wait(5000));
        const auto shown = [](QLabel *label) {
            return QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name);
        };
        auto *details = w.findChild<QLabel *>("details");
        QVERIFY(details->text().contains("<!--"));
        QCOMPARE(shown(details), details->text());
        QCOMPARE(w.findChild<QTreeWidget *>("ports")->topLevelItem(1)->text(1), "/dev/ttyUSB\\xFF");

        QString asked;
        QTimer poll;
        QDeadlineTimer deadline(5000);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                asked = shown(box->findChild<QLabel *>("qt_msgbox_label"));
                box->reject();
            } else if (deadline.hasExpired()) {
                poll.stop();
            }
        });
        poll.start(10);
        for (QPushButton *b : w.findChildren<QPushButton *>())
            if (QString(b->text()).remove('&') == "Give me this adapter…")
                QTest::mouseClick(b, Qt::LeftButton);
        poll.stop();
        QVERIFY2(asked.endsWith("ATTRS{serial}==\"A1B2C3\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
                 qPrintable(asked));
        QVERIFY(asked.contains("<b>FT232R</b> <!--"));
        QCOMPARE(pkexec.arguments(), std::nullopt);  // declined
    }

    // Whatever pkexec does, the helper says what happened in plain words,
    // then shows the exact commands to run by hand.
    void pkexecOutcomes_data()
    {
        QTest::addColumn<QByteArray>("script");  // pkexec's body, after "#!/bin/sh"; empty: a pkexec that cannot start
        QTest::addColumn<QString>("said");
        const QString byHand = " Run these commands in a terminal instead:";
        QTest::newRow("no agent") << QByteArray(
                                         "echo 'Error executing command as another user: No authentication agent "
                                         "found.' >&2; exit 127")
                                  << "Not done: no password could be asked for, because no polkit authentication agent "
                                     "runs in this session (as over ssh, or in a bare X session)." +
                                         byHand;
        QTest::newRow("no polkit service")
            << QByteArray(
                   "echo 'Error getting authority: Error initializing authority: Could not connect: No such file "
                   "or directory' >&2; exit 127")
            << "Not done: pkexec could not reach polkit (its service, polkitd, does not run here)." + byHand;
        QTest::newRow("dismissed") << QByteArray(
                                          "echo 'Error executing command as another user: Request dismissed' >&2; "
                                          "exit 126")
                                   << "Not done: the password dialog was closed without an answer. Try again, or run "
                                      "these commands in a terminal:";
        QTest::newRow("not authorized")
            << QByteArray("printf 'Error executing command as another user: Not authorized\\n\\nThis incident has been "
                          "reported.\\n' >&2; exit 127")
            << "Not done: polkit does not let this user do that. An administrator can run these commands in a "
               "terminal:";
        QTest::newRow("the program failed")
            << QByteArray("echo 'rfreader-port-access: cannot create /etc/udev/rules.d/x: Read-only file system' >&2; "
                          "exit 1")
            << "Not done: rfreader-port-access: cannot create /etc/udev/rules.d/x: Read-only file system." + byHand;
        QTest::newRow("another error, in silence")
            << QByteArray("exit 4") << "Not done: the privileged step failed (exit status 4)." + byHand;
        QTest::newRow("ended by a signal") << QByteArray("kill -KILL $$")
                                           << "pkexec ended abnormally, so whether it was done is not known: Check "
                                              "again, or run these commands in a terminal:";
        QTest::newRow("cannot start") << QByteArray()
                                      << "pkexec could not be started (No such file or directory)." + byHand;
    }
    void pkexecOutcomes()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, said);
        FakePkexec pkexec(true, script.isEmpty() ? QByteArray("#!/nonexistent/interpreter\n")
                                                 : "#!/bin/sh\n" + script + "\n");
        QSignalSpy finished(window.get(), &SetupWindow::fixFinished);
        click("Give me this adapter…");
        QVERIFY(finished.size() == 1 || finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(window->findChild<QLabel *>("status")->text(), said);
        auto *commands = window->findChild<QPlainTextEdit *>("commands");
        QVERIFY(commands->isVisible());
        QVERIFY2(commands->toPlainText().startsWith("echo 'SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\"") &&
                     commands->toPlainText().endsWith("sudo udevadm trigger --action=change --subsystem-match=tty"),
                 qPrintable(commands->toPlainText()));
        QCOMPARE(surveys, 1);
    }

    // A privileged step in a folder whose name is not UTF-8 reaches pkexec
    // as the bytes it is, never as a name with U+FFFD in it (which could be
    // another folder, and another program run as root).
    void notUtf8FolderReachesPkexecAsBytes()
    {
        FakePkexec pkexec;
        portsetup::Context c = context();
        c.portAccess = "/opt/caf\xe9/rfreader-port-access";
        SetupWindow w(
            c, [c] { return madeUpSurvey("A1B2C3", c); }, "test ports");
        w.setConfirm([](const QString &) { return true; });
        QSignalSpy surveyed(&w, &SetupWindow::surveyed);
        w.checkAgain();
        QVERIFY(surveyed.wait(5000));
        QSignalSpy finished(&w, &SetupWindow::fixFinished);
        clickIn(w, "Give me this adapter…");
        QVERIFY(finished.wait(5000));
        QFile log(pkexec.dir() + "/pkexec.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), QByteArray("/opt/caf\xe9/rfreader-port-access\n0403\n6001\nA1B2C3\n"));
    }

    // "Use only this port", "Try every port" and "Keep a trace" write the
    // user's configuration file, which the library reads at every connect;
    // "Save report…" saves the report to the file chosen.
    void settingsThroughTheUsersFile()
    {
        QTemporaryDir dir;
        portsetup::Context c = context();
        c.userConfig = dir.filePath("config/rfreader/rfdll.conf").toStdString();
        c.traceFile = dir.filePath("state/rfreader/trace.log").toStdString();
        std::atomic<int> count = 0;
        SetupWindow w(
            c,
            [&count] {
                ++count;
                return madeUpSurvey();
            },
            "test ports");
        QSignalSpy surveyed(&w, &SetupWindow::surveyed);
        w.checkAgain();
        QVERIFY(surveyed.wait(5000));
        const auto button = [&](const QString &label) {
            for (QPushButton *b : w.findChildren<QPushButton *>())
                if (QString(b->text()).remove('&') == label)
                    return b;
            return static_cast<QPushButton *>(nullptr);
        };
        const auto file = [&] {
            QFile f(QString::fromStdString(c.userConfig));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
        };
        auto *list = w.findChild<QTreeWidget *>("ports");
        QVERIFY(!button("Use only this port")->isEnabled());  // no reader on the first port
        QVERIFY(!button("Try every port")->isEnabled());      // nothing pinned
        list->setCurrentItem(list->topLevelItem(1));
        QVERIFY(button("Use only this port")->isEnabled());
        QTest::mouseClick(button("Use only this port"), Qt::LeftButton);
        QCOMPARE(file(), QByteArray("ports = /dev/ttyUSB1\n"));
        QVERIFY(surveyed.wait(5000));  // checked again with the port pinned
        QCOMPARE(
            rfdll::settingsFrom({rfdll::readSettingsFile(c.userConfig)}, [](const char *) { return nullptr; }).ports,
            std::vector<std::string>{"/dev/ttyUSB1"});

        auto *trace = w.findChild<QCheckBox *>();
        QVERIFY(!trace->isChecked());
        trace->click();
        QCOMPARE(file(), "ports = /dev/ttyUSB1\ntrace = " + QByteArray::fromStdString(c.traceFile) + "\n");
        QVERIFY(QFileInfo(dir.filePath("state/rfreader")).isDir());
        QVERIFY2(w.findChild<QLabel *>("status")->text().contains("keeps a trace in"),
                 qPrintable(w.findChild<QLabel *>("status")->text()));

        QVERIFY(button("Try every port")->isEnabled());
        QTest::mouseClick(button("Try every port"), Qt::LeftButton);
        QCOMPARE(file(), "trace = " + QByteArray::fromStdString(c.traceFile) + "\n");
        QVERIFY(surveyed.wait(5000));
        trace->click();
        QCOMPARE(file(), QByteArray());
        QVERIFY(!trace->isChecked());

        const QString report = dir.filePath("report.txt");
        w.setChooseFile([&] { return report; });
        QTest::mouseClick(button("Save report…"), Qt::LeftButton);
        QFile saved(report);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray text = saved.readAll();
        QVERIFY2(text.startsWith("rfreader setup report\n\nSummary: A reader answered on /dev/ttyUSB1, com2"),
                 text.constData());
        QVERIFY2(text.contains("  com3  /dev/ttyACM0  held by process 900 (brltty)\n      offers: Remove brltty…\n"),
                 text.constData());
    }

    // Each configuration line left out and each file not read shows under
    // the summary, with why and the fix, and the fix's command goes to the
    // command box (FILE is the user's file, TARGET where its link leads).
    void configurationProblemsShown_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("as");  // a file, a link to one, or a FIFO
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("command");
        const QByteArray good = "ports = /dev/ttyUSB1\n";
        QTest::newRow("a bad line") << good + "  timeout_ms = 0\n"
                                    << 0600 << "file"
                                    << "FILE line 2 is left out: \"timeout_ms = 0\": timeout_ms = \"0\" is not a whole "
                                       "number of milliseconds from 1 to 60000. To fix: correct the line or delete it."
                                    << "";
        QTest::newRow("writable by others")
            << good << 0646 << "file"
            << "FILE is not read: it may be written by others. To fix: let you alone write it: chmod go-w FILE."
            << "chmod go-w 'FILE'";
        QTest::newRow("a symbolic link") << good << 0600 << "link"
                                         << "FILE is not read: it is a symbolic link. To fix: put the file itself "
                                            "there in place of the link: a copy of TARGET."
                                         << "cp --remove-destination -- TARGET 'FILE'";
        QTest::newRow("a FIFO") << QByteArray() << 0600 << "fifo"
                                << "FILE is not read: it is not a regular file. To fix: put a plain text file there."
                                << "";
        QTest::newRow("all well") << good << 0600 << "file"
                                  << ""
                                  << "";
    }
    void configurationProblemsShown()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QFETCH(QString, as);
        const bool link = as == "link";
        QFETCH(QString, shown);
        QFETCH(QString, command);
        QTemporaryDir dir;
        const QString home = dir.filePath("my config");  // a space: the commands must quote it
        const QString file = home + "/rfreader/rfdll.conf";
        const QString target = dir.filePath("real.conf");
        QVERIFY(QDir().mkpath(home + "/rfreader"));
        QFile f(link ? target : file);
        if (as == "fifo") {
            QVERIFY(::mkfifo(QFile::encodeName(file).constData(), static_cast<mode_t>(mode)) == 0);
        } else {
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
            f.close();
            QVERIFY(::chmod(QFile::encodeName(f.fileName()).constData(), static_cast<mode_t>(mode)) == 0);
        }
        if (link)
            QVERIFY(QFile::link(target, file));
        const QByteArray oldHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
        SetupWindow w(
            context(), [] { return madeUpSurvey(); }, "test ports");
        QSignalSpy surveyed(&w, &SetupWindow::surveyed);
        w.checkAgain();
        const bool ended = surveyed.wait(5000);
        qputenv("XDG_CONFIG_HOME", oldHome);
        QVERIFY(ended);
        const auto paths = [&](QString s) { return s.replace("FILE", file).replace("TARGET", target); };
        auto *label = w.findChild<QLabel *>("configuration");
        QVERIFY(label);
        QCOMPARE(label->text(), paths(shown));
        QCOMPARE(label->isHidden(), shown.isEmpty());
        if (!shown.isEmpty())
            QCOMPARE(label->accessibleName(), "Configuration: " + paths(shown));
        auto *commands = w.findChild<QPlainTextEdit *>("commands");
        QCOMPARE(commands->isHidden(), command.isEmpty());
        if (!command.isEmpty())
            QCOMPARE(commands->toPlainText(), paths(command));
    }

    // Without pkexec, the exact commands instead, and nothing is asked.
    void withoutPkexecTheCommands()
    {
        FakePkexec none(false);
        auto *commands = window->findChild<QPlainTextEdit *>("commands");
        QVERIFY(!commands->isVisible());
        click("Give me this adapter…");
        QVERIFY(commands->isVisible());
        QCOMPARE(commands->toPlainText(),
                 "echo 'SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
                 "ATTRS{serial}==\"A1B2C3\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' | sudo tee "
                 "/etc/udev/rules.d/70-rfreader-0403-6001-A1B2C3.rules >/dev/null\n"
                 "sudo udevadm control --reload\n"
                 "sudo udevadm trigger --action=change --subsystem-match=tty");
        click("Join the group dialout…");
        QCOMPARE(commands->toPlainText(), "sudo usermod -a -G dialout alice");
        QCOMPARE(questions, QStringList{});
    }

    // A pkexec that only a relative entry of PATH finds (in the current
    // folder) is never run: the commands are shown as without one.
    void pkexecOnlyFromAbsolutePath()
    {
        FakePkexec pkexec;
        const QString cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(pkexec.dir()));
        QVERIFY(QDir::current().mkdir("bin"));
        QFile::link(pkexec.dir() + "/pkexec", pkexec.dir() + "/bin/pkexec");
        qputenv("PATH", ".:bin::");
        click("Give me this adapter…");
        QDir::setCurrent(cwd);
        QVERIFY(window->findChild<QPlainTextEdit *>("commands")->isVisible());
        QCOMPARE(questions, QStringList{});
        QCOMPARE(pkexec.arguments(), std::nullopt);
    }

    // brltty: said so, with the command that removes it.
    void brltty()
    {
        FakePkexec pkexec;
        auto *list = window->findChild<QTreeWidget *>("ports");
        list->setCurrentItem(list->topLevelItem(2));
        QVERIFY(window->findChild<QLabel *>("details")->text().contains("brltty, the braille display daemon"));
        click("Remove brltty…");
        QCOMPARE(window->findChild<QPlainTextEdit *>("commands")->toPlainText(), "sudo apt-get remove brltty");
        QCOMPARE(pkexec.arguments(), std::nullopt);
    }

    // "Test this reader" on a port where a reader answered: every step in
    // the command box, the verdict on the status line; on the port rwrf
    // holds it is shown, and may not be clicked.
    void testThisReader()
    {
        VirtualReader reader;
        QVERIFY(reader.started());
        portsetup::Context c = context();
        c.timeoutMs = 1000;
        const std::string path = reader.path().toStdString();
        SetupWindow w(
            c,
            [c, path] {
                std::vector<Port> ports = portsetup::survey({path}, c);
                Port held;
                held.index = ports.size();
                held.report.path = "/dev/ttyUSB7";
                held.report.state = PortState::Held;
                held.report.holder = rfdll::Holder{31, "rwrf", {}, {}};
                ports.push_back(held);
                return ports;
            },
            "test ports");
        w.show();
        QSignalSpy surveyed(&w, &SetupWindow::surveyed), tested(&w, &SetupWindow::readerTested);
        w.checkAgain();
        QVERIFY(surveyed.wait(5000));
        auto *list = w.findChild<QTreeWidget *>("ports");
        list->setCurrentItem(list->topLevelItem(1));
        QVERIFY(!w.findChild<QPushButton *>("testReader")->isEnabled());
        QVERIFY(w.findChild<QPushButton *>("testReader")->toolTip().startsWith("rwrf has this port"));
        list->setCurrentItem(list->topLevelItem(0));
        QTRY_VERIFY(w.findChild<QPushButton *>("testReader") && w.findChild<QPushButton *>("testReader")->isEnabled());
        clickIn(w, "Test this reader");
        QVERIFY(tested.wait(10000));
        QCOMPARE(w.findChild<QPlainTextEdit *>("commands")->toPlainText(), "power on: OK\nbeep: OK\npower off: OK");
        QVERIFY2(w.findChild<QLabel *>("status")->text().endsWith("did all that was asked."),
                 qPrintable(w.findChild<QLabel *>("status")->text()));
        QVERIFY(reader.waitForLine("power off"));
    }

    // The row the summary blames is the one selected, with its details;
    // what "Use only this port" says stays over the survey that follows.
    void summaryAndSelectionAgree()
    {
        QTemporaryDir dir;
        portsetup::Context c = context();
        c.userConfig = dir.filePath("rfdll.conf").toStdString();
        bool held = true;
        SetupWindow w(
            c,
            [&held] {
                std::vector<Port> ports = madeUpSurvey();
                if (held) {
                    ports[1].report.state = PortState::Held;  // before the port without permission, in the summary
                    ports[1].report.holder = rfdll::Holder{812, "term", {}, {}};
                }
                return ports;
            },
            "test ports");
        QSignalSpy surveyed(&w, &SetupWindow::surveyed);
        w.checkAgain();
        QVERIFY(surveyed.wait(5000));
        auto *list = w.findChild<QTreeWidget *>("ports");
        auto *status = w.findChild<QLabel *>("status");
        QVERIFY2(status->text().startsWith("/dev/ttyUSB1 is held by term"), qPrintable(status->text()));
        QCOMPARE(list->indexOfTopLevelItem(list->currentItem()), 1);
        QVERIFY(w.findChild<QLabel *>("details")->text().startsWith("/dev/ttyUSB1 is com2"));

        held = false;
        w.checkAgain();
        QVERIFY(surveyed.wait(5000));
        list->setCurrentItem(list->topLevelItem(1));
        clickIn(w, "Use only this port");
        QVERIFY(surveyed.wait(5000));
        QVERIFY2(status->text().startsWith("\"Connet Reader\" tries /dev/ttyUSB1 alone from now on") &&
                     status->text().contains("\nA reader answered on /dev/ttyUSB1"),
                 qPrintable(status->text()));
    }

    // A second start finds the first and asks it for its window; one that
    // ended leaves a socket that the next start takes over; what is not a
    // socket of this user's is never taken for a running helper.
    void oneHelperAtATime()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("helper");
        {
            OneInstance first;
            QSignalSpy front(&first, &OneInstance::frontWanted);
            QVERIFY(first.claim(path));
            OneInstance second;
            QVERIFY(!second.claim(path));
            QVERIFY(front.wait(5000));
        }
        // As one that was killed leaves it: bound, and nobody listening.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
        QVERIFY(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
        ::close(fd);
        OneInstance after;
        QVERIFY(after.claim(path));
        QVERIFY(!OneInstance().claim(path));
        const QString other = dir.filePath("not-a-socket");
        QFile(other).open(QIODevice::WriteOnly);
        QVERIFY(OneInstance().claim(other));
        QVERIFY(OneInstance().claim(other));
    }

private:
    QStringList fixButtons() const
    {
        QStringList labels;
        for (const QPushButton *b : window->findChildren<QPushButton *>())
            if (const QString label = QString(b->text()).remove('&'); label.endsWith("…") && label != "Save report…")
                labels += label;
        labels.sort();
        return labels;
    }
    static void clickIn(QWidget &w, const QString &label)
    {
        for (QPushButton *b : w.findChildren<QPushButton *>())
            if (QString(b->text()).remove('&') == label)
                return QTest::mouseClick(b, Qt::LeftButton);
        QFAIL(qPrintable("no button " + label));
    }
    void click(const QString &label)
    {
        for (QPushButton *b : window->findChildren<QPushButton *>())
            if (QString(b->text()).remove('&') == label)
                return QTest::mouseClick(b, Qt::LeftButton);
        QFAIL(qPrintable("no button " + label));
    }

    std::unique_ptr<SetupWindow> window;
    std::atomic<int> surveys = 0;
    std::atomic<bool> otherAdapter = false;  // the surveys from now on find serial Z9 on the first port
    QStringList questions;
    bool agree = true;
};

QTEST_MAIN(SetupHelperWindow)
#include "test_setuphelper_window.moc"
