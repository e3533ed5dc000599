#include "application.h"

#include <QFont>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int kClosingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number to a pipe; the event loop
// reads it there and does the rest.
int gSignalPipe[2] = {-1, -1};

void onClosingSignal(int number)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

// A write to a pipe that nobody reads any more (standard error, where Qt's
// warnings go, and whatever a substituted library prints) fails with EPIPE
// instead of ending the program, with the reader still connected. A handler rather than
// SIG_IGN, so that programs started from here get the default action. Set
// before QApplication's constructor, which may already warn.
int &withBrokenPipesSurvived(int &argc)
{
    struct sigaction action {};
    if (sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGPIPE, &action, nullptr);
    }
    return argc;
}

}  // namespace

const programstart::Program &rwrfProgram()
{
    static const programstart::Program program{
        "rwrf",
        "rwrf [OPTION]...\n"
        "Open the window with which an operator connects to an RF reader, switches its\n"
        "power on and off, sounds its beeper and disconnects again. It needs a display.\n"
        "\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "The options every Qt program takes (-display, -platform, -style, ...) work too.\n"
        "\n"
        "Exit status: 0 when the window has closed, 1 without a display to open it on,\n"
        "2 for a bad command line.\n",
        {},
        nullptr};
    return program;
}

void showErrorBox(const QString &message)
{
    QMessageBox::critical(nullptr, QCoreApplication::applicationName(), message);
}

Application::Application(int &argc, char **argv)
    : QApplication(programstart::watchDisplay(withBrokenPipesSurvived(argc), rwrfProgram()), argv)
{
    programstart::displayOpened();
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    takeSignals();
}

Application::~Application()
{
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    for (const int number : kClosingSignals)
        sigaction(number, &dflt, nullptr);
}

void Application::takeSignals()
{
    if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;  // no pipe: the signals keep their default action
    auto *notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        int number = 0;
        while (::read(gSignalPipe[0], &byte, 1) == 1)
            number = byte;
        if (number == 0)
            return;
        // As the close box: the last window closed ends the event loop. One
        // whose release failed has shown the error box and stays open.
        closeAllWindows();
        const QWidgetList windows = topLevelWidgets();
        if (std::none_of(windows.cbegin(), windows.cend(), [](const QWidget *w) { return w->isVisible(); }))
            m_endingSignal = number;
    });

    struct sigaction action {};
    action.sa_handler = onClosingSignal;
    sigemptyset(&action.sa_mask);
    // A second signal of the same kind finds the default action again.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int number : kClosingSignals) {
        // One that was ignored when the program started (nohup) stays so.
        struct sigaction old {};
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
}

void Application::endAsSignalled() const
{
    if (m_endingSignal == 0)
        return;
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigaction(m_endingSignal, &dflt, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, m_endingSignal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(m_endingSignal);
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        showErrorBox(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showErrorBox(QStringLiteral("An unknown error occurred."));
    }
    return false;
}
