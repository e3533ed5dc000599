#include "application.h"

#include <QFont>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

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

// What the toolkit says while the application object opens the display is
// kept back. If it cannot open one, the program ends with one line on
// standard error that says why, and exit status 1, instead of the toolkit's
// abort and its advice; if it can, what it said is passed on as it would
// have been.
struct StartMessage {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
std::mutex gStartLock;
std::vector<StartMessage> gStartMessages;
QtMessageHandler gHandlerAfterStart = nullptr;

// A value from outside, fit to print: what is not printable ASCII as '?'.
std::string printable(const char *text)
{
    std::string out;
    for (const char *c = text; *c; ++c)
        out += *c >= 0x20 && *c < 0x7f ? *c : '?';
    return out;
}

// Why the display could not be opened, from what the toolkit said.
std::string whyNoDisplay()
{
    const QRegularExpression missing(QStringLiteral("Could not find the Qt platform plugin \"([^\"]*)\""));
    const QRegularExpression failed(QStringLiteral("Could not load the Qt platform plugin \"([^\"]*)\""));
    for (const StartMessage &m : gStartMessages) {
        if (const auto found = missing.match(m.text); found.hasMatch())
            return "no platform plugin \"" + printable(qPrintable(found.captured(1))) + "\" is installed";
        const auto plugin = failed.match(m.text);
        if (!plugin.hasMatch())
            continue;
        if (plugin.captured(1) != QLatin1String("xcb"))
            return "the platform plugin \"" + printable(qPrintable(plugin.captured(1))) + "\" could not start";
        const char *display = std::getenv("DISPLAY");
        if (!display || !*display)
            return "DISPLAY is not set";
        return "\"" + printable(display) + "\", which DISPLAY names, did not accept a connection";
    }
    return "no platform plugin could start";
}

void whileOpeningTheDisplay(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const std::lock_guard lock(gStartLock);
    if (type != QtFatalMsg) {
        gStartMessages.push_back({type, context.file, context.function, context.category, context.line, text});
        return;
    }
    // A platform plugin that ends the process itself says why on its own.
    const std::string why = text.contains(QLatin1String("platform plugin"))
                                ? whyNoDisplay()
                                : printable(qPrintable(text.section(QLatin1Char('\n'), 0, 0)));
    std::fprintf(stderr, "rwrf: cannot open the display (%s)\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);  // the toolkit is half made: nothing of it is run down
}

int &withDisplayWatched(int &argc)
{
    gHandlerAfterStart = qInstallMessageHandler(whileOpeningTheDisplay);
    return argc;
}

// The display is open: what the toolkit said meanwhile goes out now.
void displayOpened()
{
    qInstallMessageHandler(gHandlerAfterStart);
    const std::lock_guard lock(gStartLock);
    for (const StartMessage &m : gStartMessages) {
        const QMessageLogContext context(m.file.isNull() ? nullptr : m.file.constData(), m.line,
                                         m.function.isNull() ? nullptr : m.function.constData(),
                                         m.category.isNull() ? nullptr : m.category.constData());
        gHandlerAfterStart(m.type, context, m.text);
    }
    gStartMessages.clear();
}

}  // namespace

void showErrorBox(const QString &message)
{
    QMessageBox::critical(nullptr, QCoreApplication::applicationName(), message);
}

Application::Application(int &argc, char **argv) : QApplication(withDisplayWatched(withBrokenPipesSurvived(argc)), argv)
{
    displayOpened();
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
