// The setup helper's survey of the ports the reader library would try, as
// its window reports them, one port a line: "PATH: STATE | USB ADAPTER",
// and for a USB NFC reader " | WHERE" too; each fix's commands by hand
// ("  fix: COMMAND"), then the summary ("summary: LINE").
#include "ports.h"
#include "portwords.h"

#include <iostream>

int main()
{
    const rfdll::Settings settings = rfdll::currentSettings();
    const portsetup::Context context = portsetup::defaultContext(settings);
    const std::vector<portsetup::Port> ports = portsetup::survey(
        rfdll::candidatePorts(settings), context,
        settings.ports ? std::vector<portsetup::UsbNfcReader>{} : portsetup::listUsbNfcReaders(context.timeoutMs));
    for (const portsetup::Port &port : ports) {
        std::cout << port.report.path << ": " << portsetup::stateLine(port, context);
        if (port.usb)
            std::cout << " | " << portsetup::usbText(*port.usb);
        if (!portsetup::usbPlace(port).empty())
            std::cout << " | " << portsetup::usbPlace(port);
        std::cout << "\n";
        for (const portsetup::Fix &fix : port.fixes)
            for (const std::string &command : fix.commands)
                std::cout << "  fix: " << command << "\n";
    }
    std::cout << "summary: " << portsetup::summary(ports, context) << "\n";
}
