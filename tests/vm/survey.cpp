// The setup helper's survey of the ports the reader library would try, as
// its window reports them, one port a line: "PATH: STATE | USB ADAPTER".
#include "ports.h"
#include "portwords.h"

#include <iostream>

int main()
{
    const rfdll::Settings settings = rfdll::currentSettings();
    const portsetup::Context context = portsetup::defaultContext(settings);
    for (const portsetup::Port &port : portsetup::survey(rfdll::candidatePorts(settings), context)) {
        std::cout << port.report.path << ": " << portsetup::stateLine(port, context);
        if (port.usb)
            std::cout << " | " << portsetup::usbText(*port.usb);
        std::cout << "\n";
    }
}
