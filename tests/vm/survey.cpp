// The setup helper's survey of the ports the reader library would try, as
// its window reports them, one port a line: "PATH: STATE | USB ADAPTER".
#include "ports.h"
#include "portwords.h"

#include <iostream>

int main()
{
    const portsetup::Context context = portsetup::defaultContext();
    for (const portsetup::Port &port : portsetup::survey(rfdll::candidatePorts(rfdll::currentSettings()), context)) {
        std::cout << port.report.path << ": " << portsetup::stateLine(port, context);
        if (port.usb)
            std::cout << " | " << portsetup::usbText(*port.usb);
        std::cout << "\n";
    }
}
