// The setup helper for the reader's serial port: what "Setup Driver" opens
// on Linux, and rfreader-setup in a terminal. It shows every port the
// reader library would try, what became of each, and offers the fixes that
// apply. With --report it prints the report "Save report…" saves, and
// needs no display. One runs per user: a second start brings its window to
// the front.
#include "oneinstance.h"
#include "ports.h"
#include "programstart.h"
#include "supportreport.h"
#include "settings.h"
#include "setupwindow.h"

#include <QApplication>

#include <cstdio>
#include <string_view>

namespace {

// One survey of the ports that settings list, the settings read for it as
// the library reads them at each connect: a port pinned or let go in the
// window counts at the next survey.
std::vector<portsetup::Port> surveyNow(const portsetup::Context &context, const rfdll::Settings &settings)
{
    return portsetup::survey(rfdll::candidatePorts(settings), context,
                             settings.ports ? std::vector<portsetup::UsbNfcReader>{}
                                            : portsetup::listUsbNfcReaders(context.timeoutMs));
}

int printReport()
{
    const rfdll::Settings settings = rfdll::currentSettings();
    const portsetup::Context context = portsetup::defaultContext(settings);
    const std::string source = portsetup::listSource(settings);
    const std::string text = portsetup::report(portsetup::gatherReport(surveyNow(context, settings), source), context);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const programstart::Program kHelper{"rfreader-setup",
                                    "rfreader-setup [OPTION]...\n"
                                    "Show the serial ports the reader library tries, what became of each, what stands\n"
                                    "between you and the reader, and the fixes. The window needs a display; the\n"
                                    "report does not.\n"
                                    "\n"
                                    "      --report   print the report (ports, configuration in force, last trace\n"
                                    "                 lines) and exit\n"
                                    "  -h, --help     show this help and exit\n"
                                    "      --version  show the version and exit\n"
                                    "The options every Qt program takes (-display, -platform, -style, ...) work too.\n"
                                    "A second start brings the running helper's window to the front, and ends.\n"
                                    "\n"
                                    "Exit status: 0 when the window has closed or the report is printed; 1 without a\n"
                                    "display to open the window on, or when the report cannot be written; 2 for a\n"
                                    "bad command line.\n",
                                    {"--report"},
                                    "rfreader-setup --report prints the report without one"};

}  // namespace

int main(int argc, char **argv)
{
    if (const std::optional<int> status = programstart::checkCommandLine(argc, argv, kHelper))
        return *status;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--report")
            return printReport();
    QApplication app(programstart::watchDisplay(argc, kHelper), argv);
    programstart::displayOpened();
    QApplication::setApplicationName("rfreader-setup");
    OneInstance one;
    if (!one.claim(OneInstance::defaultPath())) {
        std::fputs("rfreader-setup: already running; its window is brought to the front\n", stderr);
        return 0;
    }
    const rfdll::Settings settings = rfdll::currentSettings();
    const portsetup::Context context = portsetup::defaultContext(settings);
    SetupWindow window(
        context, [context] { return surveyNow(context, rfdll::currentSettings()); },
        QString::fromStdString(portsetup::listSource(settings)));
    QObject::connect(&one, &OneInstance::frontWanted, &window, [&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
    window.show();
    window.checkAgain();
    return app.exec();
}
