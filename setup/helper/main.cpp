// The setup helper for the reader's serial port: what "Setup Driver" opens
// on Linux, and rfreader-setup in a terminal. It shows every port the
// reader library would try, what became of each, and offers the fixes that
// apply. With --report it prints the report "Save report…" saves, and
// needs no display.
#include "ports.h"
#include "portwords.h"
#include "supportreport.h"
#include "settings.h"
#include "setupwindow.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

std::vector<portsetup::Port> surveyNow(const portsetup::Context &context)
{
    // The settings as the library reads them at each connect: a port
    // pinned or let go in this window counts at the next survey.
    const rfdll::Settings settings = rfdll::currentSettings();
    return portsetup::survey(rfdll::candidatePorts(), context,
                             settings.ports ? std::vector<portsetup::UsbNfcReader>{}
                                            : portsetup::listUsbNfcReaders(context.timeoutMs));
}

int printReport(const portsetup::Context &context)
{
    const std::string source = portsetup::listSource(rfdll::currentSettings());
    const std::string text = portsetup::report(portsetup::gatherReport(surveyNow(context), source), context);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--report")
            return printReport(portsetup::defaultContext());
        if (std::string_view(argv[i]) == "--help") {
            std::puts("usage: rfreader-setup [--report]\n"
                      "Shows the serial ports the reader library tries, what stands in the way, and the fixes.\n"
                      "  --report  print the report (ports, configuration in force, last trace lines) and exit");
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("rfreader-setup");
    const portsetup::Context context = portsetup::defaultContext();
    SetupWindow window(
        context, [context] { return surveyNow(context); },
        QString::fromStdString(portsetup::listSource(rfdll::currentSettings())));
    window.show();
    window.checkAgain();
    return app.exec();
}
