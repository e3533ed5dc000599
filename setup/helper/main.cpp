// The setup helper for the reader's serial port: what "Setup Driver" opens
// on Linux. It shows every port the reader library would try, what became
// of each, and offers the fixes that apply.
#include "ports.h"
#include "settings.h"
#include "portsurvey.h"
#include "setupwindow.h"

#include <QApplication>


int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("rfreader-setup");
    const portsetup::Context context = portsetup::defaultContext();
    const rfdll::Settings settings = rfdll::currentSettings();
    const QString source = settings.ports ? QString::fromStdString("the ports " + settings.portsFrom + " lists")
                                                      : "all serial ports of this computer: USB serial, then ACM, then "
                                                        "the built-in ones";
    SetupWindow window(context, [context] { return portsetup::survey(rfdll::candidatePorts(), context); }, source);
    window.show();
    window.checkAgain();
    return app.exec();
}
