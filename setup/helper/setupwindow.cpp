/*
 * A Qt window that lists surveyed ports in the order the reader library tries them, shows the
 * details and fix buttons of the selected port, and runs the fixes. checkAgain runs the surveyor
 * on a worker thread; showSurvey then fills the list and picks a row, and selectionChanged
 * rebuilds the details and buttons for that row. A privileged fix goes through pkexec: apply
 * starts it, pkexecOutput gathers its output until end of file, a timer waits for the process to
 * end, and pkexecEnded reports the result and, on success, surveys again. m_pid, m_outputFd,
 * m_runningFix and m_fixDone carry that state between the steps, and only one pkexec runs at a
 * time.
 */
#include "setupwindow.h"

#include "driversetup.h"
#include "privileged.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <csignal>

#include <unistd.h>

using portsetup::Fix;
using portsetup::Port;
using rfdll::PortState;

namespace {

QString text(const std::string &s) { return QString::fromStdString(s); }

// Columns is the number of columns, not a column; setColumnCount takes it.
enum Column { Number, Device, Adapter, State, Columns };

// Ports with a reader get the apply icon, the three states of trouble a warning, and any other
// state an information icon.
QIcon iconFor(const QStyle *style, PortState state)
{
    switch (state) {
    case PortState::Reader:
    case PortState::Pn532:
        return style->standardIcon(QStyle::SP_DialogApplyButton);
    case PortState::NoPermission:
    case PortState::Held:
    case PortState::CannotOpen:
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    default:
        return style->standardIcon(QStyle::SP_MessageBoxInformation);
    }
}

// pkexec from the absolute entries of PATH only: an empty or relative one
// ("." and the like) would find a program of that name in the current
// folder, which would then be the one to ask for the administrator's
// password. Its path, as the privileged step's, stays the bytes it is.
std::string findPkexec() { return setup::findOnPath("pkexec"); }

// A fix's button, with the letter Alt takes it by.
QString withMnemonic(const Fix &fix)
{
    QString label = text(fix.label);
    const char *marked = fix.kind == Fix::Kind::DeviceAccess   ? "G"
                         : fix.kind == Fix::Kind::JoinGroup    ? "J"
                         : fix.kind == Fix::Kind::PortToGroup  ? "p"
                         : fix.kind == Fix::Kind::RemoveBrltty ? "R"
                                                               : "o";
    // indexOf is case-sensitive and finds the first occurrence. A JoinGroup fix labelled "Join
    // group" becomes "&Join group"; a label without the letter gets no mnemonic.
    const qsizetype at = label.indexOf(QLatin1String(marked));
    return at < 0 ? label : label.insert(at, '&');
}

// The window is a frame to a screen reader, as a main window is, not the
// "filler" a plain widget is.
QAccessibleInterface *asFrame(const QString &className, QObject *object)
{
    // Only objects whose class name is SetupWindow get the Window role. nullptr leaves every other
    // object to the other factories or the default.
    if (className == QLatin1String("SetupWindow") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

}  // namespace

// Builds the widgets from top to bottom: intro, port list, details, fix buttons, a commands box
// with its copy button, the settings row, the status row and the configuration label. The commands
// box stays hidden until a fix gives commands. The constructor does not survey, so the list stays
// empty until checkAgain or showSurvey is called.
SetupWindow::SetupWindow(portsetup::Context context, Surveyor surveyor, QString listSource, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_surveyor(std::move(surveyor)), m_listSource(listSource)
{
    setWindowTitle("Reader port setup");
    // The function-local static is initialised only once, so the factory is installed once per
    // process however many windows are built.
    static const bool framed = (QAccessible::installFactory(asFrame), true);
    Q_UNUSED(framed);
    // Every text here is plain text: it holds names and strings that a
    // device or another program chose, which must never be read as markup.
    m_confirm = [this](const QString &question) {
        QMessageBox box(QMessageBox::Question, windowTitle(), question, QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        return box.exec() == QMessageBox::Yes;
    };
    m_chooseFile = [this] {
        return QFileDialog::getSaveFileName(this, "Save report", QDir::home().filePath("rfreader-report.txt"),
                                            "Text files (*.txt);;All files (*)");
    };

    // listSource goes in through arg and is shown as plain text, like every other label here.
    m_intro = new QLabel(QString("The reader library tries these ports in this order (%1) and takes the first "
                                 "reader that answers. \"Open com3 OK\" in the program means the port numbered com3 "
                                 "here.")
                             .arg(listSource));
    m_intro->setTextFormat(Qt::PlainText);
    m_intro->setWordWrap(true);

    m_list = new QTreeWidget;
    m_list->setObjectName("ports");
    m_list->setAccessibleName("Ports, in the order the reader library tries them");
    m_list->setColumnCount(Columns);
    m_list->setHeaderLabels({"Port", "Device", "USB adapter", "State"});
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->header()->setStretchLastSection(true);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &SetupWindow::selectionChanged);

    m_details = new QLabel;
    m_details->setObjectName("details");
    m_details->setTextFormat(Qt::PlainText);
    m_details->setWordWrap(true);
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_details->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_details->setMinimumHeight(5 * fontMetrics().height());

    m_fixes = new QHBoxLayout;
    // The stretch keeps the buttons to its right end of the row. selectionChanged removes it along
    // with the old buttons and adds a new one after the new buttons.
    m_fixes->addStretch();

    m_commandsLabel = new QLabel;
    m_commandsLabel->setTextFormat(Qt::PlainText);
    m_commandsLabel->setWordWrap(true);
    m_commands = new QPlainTextEdit;
    m_commands->setObjectName("commands");
    m_commands->setAccessibleName("Commands to run in a terminal");
    m_commands->setReadOnly(true);
    m_commands->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_commandsLabel->setBuddy(m_commands);
    m_copy = new QPushButton("Cop&y commands");
    connect(m_copy, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(m_commands->toPlainText());
        say("The commands are copied: paste them into a terminal.");
    });
    m_commandsLabel->hide();
    m_commands->hide();
    m_copy->hide();

    m_status = new QLabel;
    m_status->setObjectName("status");
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_checkAgain = new QPushButton("&Check again");
    connect(m_checkAgain, &QPushButton::clicked, this, &SetupWindow::checkAgain);
    auto *close = new QPushButton("C&lose");
    // Escape and the platform's Close key close the window, as the Close button does.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)})
        connect(new QShortcut(key, this), &QShortcut::activated, this, &QWidget::close);
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    // What the library does on a menu launch too: the user's rfdll.conf.
    m_onlyThis = new QPushButton("&Use only this port");
    m_onlyThis->setToolTip("\"Connet Reader\" tries this port alone from now on");
    connect(m_onlyThis, &QPushButton::clicked, this, &SetupWindow::useOnlyThisPort);
    m_everyPort = new QPushButton("&Try every port");
    connect(m_everyPort, &QPushButton::clicked, this, &SetupWindow::tryEveryPort);
    m_keepTrace = new QCheckBox("&Keep a trace");
    m_keepTrace->setToolTip(text("The reader library appends every frame to " +
                                 portsetup::printable(m_context.traceFile) +
                                 " (1 MiB at most, then the file before it as .old)"));
    connect(m_keepTrace, &QCheckBox::toggled, this, &SetupWindow::keepTrace);
    auto *saveReport = new QPushButton("&Save report…");
    connect(saveReport, &QPushButton::clicked, this, &SetupWindow::saveReport);
    auto *settingsRow = new QHBoxLayout;
    settingsRow->addWidget(m_onlyThis);
    settingsRow->addWidget(m_everyPort);
    settingsRow->addWidget(m_keepTrace);
    settingsRow->addStretch();
    settingsRow->addWidget(saveReport);
    // With no user configuration path, the three settings that would write to it are disabled;
    // Save report stays enabled.
    if (m_context.userConfig.empty()) {
        m_onlyThis->setEnabled(false);
        m_everyPort->setEnabled(false);
        m_keepTrace->setEnabled(false);
    }

    auto *bottom = new QHBoxLayout;
    bottom->addWidget(m_status, 1);
    bottom->addWidget(m_checkAgain);
    bottom->addWidget(close);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_intro);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_details);
    layout->addLayout(m_fixes);
    layout->addWidget(m_commandsLabel);
    auto *commandsRow = new QHBoxLayout;
    commandsRow->addWidget(m_commands, 1);
    commandsRow->addWidget(m_copy, 0, Qt::AlignTop);
    layout->addLayout(commandsRow);
    layout->addLayout(settingsRow);
    layout->addLayout(bottom);
    layout->addWidget(m_configuration = configurationLabel());
    showSettings();
    resize(820, 400);
}

// A pkexec still running gets SIGTERM, then up to 200 checks 10 ms apart (about two seconds) to
// end before the window goes. The read end of its output is closed if it is still open.
SetupWindow::~SetupWindow()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 200 && !portsetup::ended(m_pid); ++i)
            QThread::msleep(10);
    }
    if (m_outputFd >= 0)
        ::close(m_outputFd);
}

void SetupWindow::checkAgain()
{
    // A second call while a survey runs is ignored. The button is disabled too, but pkexecEnded
    // also calls checkAgain.
    if (m_surveying)
        return;
    m_surveying = true;
    m_checkAgain->setEnabled(false);
    say(afterFix("Checking the ports…"));
    // The result sits in a shared vector held by both the thread's lambda and the finished
    // handler, so it outlives whichever of them ends first. The surveyor is copied into the thread
    // rather than read through this.
    auto result = std::make_shared<std::vector<Port>>();
    QThread *thread = QThread::create([result, surveyor = m_surveyor] { *result = surveyor(); });
    // The thread goes once it has ended, also when the window has gone
    // before it: the survey has all it needs of its own.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // With this as its context, the handler runs on the window's thread and is dropped if the
    // window has been destroyed; the thread still deletes itself.
    connect(thread, &QThread::finished, this, [this, result] {
        m_surveying = false;
        m_checkAgain->setEnabled(true);
        showSurvey(std::move(*result));
    });
    thread->start();
}

void SetupWindow::say(const QString &status)
{
    m_status->setText(status);
    // Named for a screen reader as what it is, and read in full.
    m_status->setAccessibleName("Summary: " + status);
}

QString SetupWindow::afterFix(const QString &status) const
{
    // A fix's done message stays above each new status until showSurvey clears it: "Checking the
    // ports…" shows under it while the survey that follows the fix runs.
    return m_fixDone.isEmpty() ? status : m_fixDone + "\n" + status;
}

// Rows are added in the vector's order, so a row number is the index into m_ports that
// selectionChanged and the fix buttons use.
void SetupWindow::showSurvey(std::vector<Port> ports)
{
    m_ports = std::move(ports);
    m_list->clear();
    int firstReader = -1, firstTrouble = -1;
    for (const Port &p : m_ports) {
        auto *item = new QTreeWidgetItem(m_list);
        item->setText(Number, text(p.number()));
        item->setText(Device, text(portsetup::printable(p.report.path)));
        item->setText(Adapter, p.usb ? text(portsetup::usbText(*p.usb)) : QString("—"));
        item->setText(State, text(portsetup::stateLine(p, m_context)));
        item->setIcon(State, iconFor(style(), p.report.state));
        // The row remembered for selection is the port's own index field, which setCurrentItem
        // then uses as a list row.
        const int row = static_cast<int>(p.index);
        // A PN532 is a reader too: "Connet Reader" takes the first port
        // with either.
        if (!p.nfc && (p.report.state == PortState::Reader || p.report.state == PortState::Pn532) && firstReader < 0)
            firstReader = row;
        if (!p.fixes.empty() && firstTrouble < 0)
            firstTrouble = row;
    }
    // Every column up to State is fitted to its content; State, the last section, stretches.
    for (int c = 0; c < State; ++c)
        m_list->resizeColumnToContents(c);

    say(afterFix(text(portsetup::summary(m_ports, m_context))));
    showConfiguration();
    // The port the summary blames is the one whose details and fixes show;
    // with a reader found, the first port that has a fix.
    std::optional<std::size_t> blamed = portsetup::summaryPort(m_ports, m_context);
    // A summary about a port that has a reader points at no trouble, so the selection falls to the
    // first port with a fix, then the first reader, then row 0.
    if (blamed &&
        (m_ports[*blamed].report.state == PortState::Reader || m_ports[*blamed].report.state == PortState::Pn532))
        blamed.reset();
    const int select = blamed              ? static_cast<int>(*blamed)
                       : firstTrouble >= 0 ? firstTrouble
                       : firstReader >= 0  ? firstReader
                                           : 0;
    m_fixDone.clear();  // said once, with the survey that follows it
    // With ports, setCurrentItem changes the selection, and itemSelectionChanged runs
    // selectionChanged. With none there is no item to select, so it is called directly to clear
    // the details and buttons.
    if (!m_ports.empty())
        m_list->setCurrentItem(m_list->topLevelItem(select));
    else
        selectionChanged();
    // Emitted only after the status, configuration and selection are all updated.
    emit surveyed();
}

void SetupWindow::selectionChanged()
{
    // Stretch items have no widget and go with their layout item. Button widgets are detached and
    // deleted later, because this can run while one of their clicks is still being handled.
    while (QLayoutItem *item = m_fixes->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->setParent(nullptr);  // gone from the window now, deleted once its click is over
            w->deleteLater();
        }
        delete item;
    }
    m_commandsLabel->hide();
    m_commands->hide();
    m_copy->hide();
    showConfigurationCommands();
    const int row = m_list->currentItem() ? m_list->indexOfTopLevelItem(m_list->currentItem()) : -1;
    // No selection, or a row past m_ports, clears the details and leaves only the stretch.
    if (row < 0 || static_cast<std::size_t>(row) >= m_ports.size()) {
        m_details->clear();
        m_fixes->addStretch();
        showSettings();
        return;
    }
    const Port &port = m_ports[static_cast<std::size_t>(row)];
    m_details->setText(text(portsetup::details(port, m_context)));
    showSettings();
    for (std::size_t i = 0; i < port.fixes.size(); ++i) {
        auto *button = new QPushButton(withMnemonic(port.fixes[i]));
        // The lambda holds the row and the fix index, not the Fix. At click time it checks them
        // against m_ports, since a new survey may have replaced the vector, and then applies a
        // copy of the fix from the current list.
        connect(button, &QPushButton::clicked, this, [this, row, i] {
            if (static_cast<std::size_t>(row) < m_ports.size() &&
                i < m_ports[static_cast<std::size_t>(row)].fixes.size())
                apply(m_ports[static_cast<std::size_t>(row)].fixes[i]);
        });
        m_fixes->addWidget(button);
    }
    // testButton may return null, and then the row has no test button.
    if (QPushButton *test = testButton(port))
        m_fixes->addWidget(test);
    m_fixes->addStretch();
}

// A fix without a privileged command only shows its commands for a terminal. Without pkexec on
// PATH, the Missing outcome text heads those same commands. Otherwise pkexec runs with
// fix.privileged as its arguments once the user says Yes.
void SetupWindow::apply(Fix fix)
{
    m_fixDone.clear();
    if (fix.privileged.empty()) {
        showCommands(text(fix.question) + " In a terminal:", fix);
        return;
    }
    const std::string pkexec = findPkexec();
    if (pkexec.empty()) {
        portsetup::PkexecRun missing;
        missing.how = portsetup::PkexecRun::How::Missing;
        showCommands(text(portsetup::pkexecOutcome(missing)), fix);
        return;
    }
    // m_pid is checked before asking, so a click while another pkexec runs shows no dialog and
    // does nothing.
    if (m_pid > 0 || !m_confirm(text(fix.question)))
        return;

    const portsetup::Started started = portsetup::startCaptured(pkexec, fix.privileged);
    // Set before the failure path as well, because pkexecEnded reads the kind, done text and
    // commands from it.
    m_runningFix = fix;
    if (started.pid < 0) {
        portsetup::PkexecRun run;
        run.how = portsetup::PkexecRun::How::FailedToStart;
        run.output = started.error;
        pkexecEnded(run);
        return;
    }
    m_pid = started.pid;
    m_outputFd = started.output;
    m_output.clear();
    say("Waiting for the administrator's password…");
    // The notifier watches the read end and belongs to the window; pkexecOutput runs each time
    // there is something to read.
    m_outputNotifier = new QSocketNotifier(m_outputFd, QSocketNotifier::Read, this);
    connect(m_outputNotifier, &QSocketNotifier::activated, this, &SetupWindow::pkexecOutput);
}

// Reads until the non-blocking pipe is empty. Output stops being kept once 64 KiB is reached (the
// last chunk may take it up to 4 KiB past that) but is still read, so the pipe keeps draining.
// EAGAIN or EINTR means more may come later; end of file or any other error ends the reading.
void SetupWindow::pkexecOutput()
{
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(m_outputFd, buffer, sizeof buffer)) > 0)
        if (m_output.size() < 64 * 1024)
            m_output.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // The end of its output: pkexec is ending, or has ended.
    m_outputNotifier->setEnabled(false);
    // Deleted later, because this slot is running from that notifier's signal.
    m_outputNotifier->deleteLater();
    m_outputNotifier = nullptr;
    ::close(m_outputFd);
    m_outputFd = -1;
    // End of output does not mean the process has been reaped, so a 20 ms timer polls ended(m_pid)
    // until it reports the end. m_pid stays set until then, so apply still refuses a new fix.
    m_reaper = new QTimer(this);
    m_reaper->setInterval(20);
    connect(m_reaper, &QTimer::timeout, this, [this] {
        const std::optional<portsetup::Ended> end = portsetup::ended(m_pid);
        if (!end)
            return;
        m_reaper->stop();
        m_reaper->deleteLater();
        m_reaper = nullptr;
        m_pid = -1;
        portsetup::PkexecRun run;
        // A crash carries no exit status for pkexecOutcome to judge; status is kept for an exit.
        run.how = end->crashed ? portsetup::PkexecRun::How::Crashed : portsetup::PkexecRun::How::Exited;
        run.status = end->status;
        run.output = m_output;
        pkexecEnded(run);
    });
    m_reaper->start();
}

void SetupWindow::pkexecEnded(const portsetup::PkexecRun &run)
{
    const std::string outcome = portsetup::pkexecOutcome(run);
    // pkexecOutcome returns empty text only for success.
    const bool ok = outcome.empty();
    // For a LookAsRoot fix, fuser's exit 1 is a normal answer. Such a run counts as finished
    // successfully and returns before the new survey.
    const bool looked = m_runningFix.kind == Fix::Kind::LookAsRoot && run.how == portsetup::PkexecRun::How::Exited &&
                        (run.status == 0 || run.status == 1);
    if (looked) {
        // fuser ends with 1 when no process has the port open.
        const std::string said = run.output.find_first_not_of(" \n") == std::string::npos ? "" : run.output;
        say(said.empty() ? "As root: no process has the port open now. Check again."
                         : "As root: these processes have the port open.");
        QStringList lines;
        // Each non-empty line is made printable on its own before the lines are joined again.
        for (const QString &line : text(said).split('\n', Qt::SkipEmptyParts))
            lines += text(portsetup::printable(line.toStdString()));
        if (!said.empty())
            showText("fuser -v, as root:", lines.join('\n'));
        emit fixFinished(true);
        return;
    }
    if (ok) {
        // The done text goes into m_fixDone and is shown above the status of the survey that
        // checkAgain starts; showSurvey clears it.
        say(m_fixDone = text(m_runningFix.done));
    } else {
        say(text(outcome));
        // On failure, the status and the heading of the commands both carry the outcome, and the
        // commands can still be run by hand.
        showCommands(text(outcome), m_runningFix);
    }
    emit fixFinished(ok);
    if (ok)
        checkAgain();
}
