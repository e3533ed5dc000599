#include "programstart.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifndef RF_VERSION
#define RF_VERSION "unknown"
#endif

namespace programstart {
namespace {

// The toolkit's own options (QGuiApplication's and the X11 platform's),
// which it takes with one dash or two; those here take a value, as the next
// argument or after "=".
constexpr std::string_view kToolkitWithValue[] = {"platform",      "platformpluginpath",
                                                  "platformtheme", "plugin",
                                                  "session",       "qwindowgeometry",
                                                  "qwindowtitle",  "qwindowicon",
                                                  "qmljsdebugger", "display",
                                                  "geometry",      "title",
                                                  "name",          "style",
                                                  "stylesheet",    "visual"};
constexpr std::string_view kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

template <std::size_t N>
bool among(const std::string_view (&names)[N], std::string_view name)
{
    for (const std::string_view n : names)
        if (n == name)
            return true;
    return false;
}

int printed(const char *text)
{
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

int badCommandLine(const Program &program, const std::string &problem)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.name, problem.c_str(), program.name);
    return 2;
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
const Program *gProgram = nullptr;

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
        // Built by appending: GCC 12 warns (-Wrestrict, wrongly) on a literal + string here.
        std::string why(1, '"');
        why += printable(display);
        why += "\", which DISPLAY names, did not accept a connection";
        return why;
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
    std::fprintf(stderr, "%s: cannot open the display (%s)%s%s\n", gProgram->name, why.c_str(),
                 gProgram->withoutDisplay ? "; " : "", gProgram->withoutDisplay ? gProgram->withoutDisplay : "");
    std::fflush(stderr);
    std::_Exit(1);  // the toolkit is half made: nothing of it is run down
}

}  // namespace

int &watchDisplay(int &argc, const Program &program)
{
    gProgram = &program;
    gHandlerAfterStart = qInstallMessageHandler(whileOpeningTheDisplay);
    return argc;
}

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

std::optional<int> checkCommandLine(int argc, char **argv, const Program &program)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return printed(("Usage: " + std::string(program.usage)).c_str());
        if (arg == "--version")
            return printed((std::string(program.name) + " (rfreader) " RF_VERSION "\nLicense: MIT.\n").c_str());
        if (arg == "--") {
            if (i + 1 < argc)
                return badCommandLine(program, "unexpected argument '" + std::string(argv[i + 1]) + "'");
            break;
        }
        if (!arg.starts_with('-') || arg == "-")
            return badCommandLine(program, "unexpected argument '" + std::string(arg) + "'");
        if (std::find(program.options.begin(), program.options.end(), arg) != program.options.end())
            continue;
        std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
        const auto equals = name.find('=');
        const bool valueGiven = equals != std::string_view::npos;
        name = name.substr(0, equals);
        if (!valueGiven && among(kToolkitFlags, name))
            continue;
        if (among(kToolkitWithValue, name)) {
            if (!valueGiven && ++i >= argc)
                return badCommandLine(program, "option '" + std::string(arg) + "' requires an argument");
            continue;
        }
        return badCommandLine(program, "unrecognized option '" + std::string(arg) + "'");
    }
    return std::nullopt;
}

}  // namespace programstart
