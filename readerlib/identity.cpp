// Readers' identities: what every platform shares.
#include "identity.h"

namespace rfdll {

bool sameReader(const ReaderIdentity &a, const ReaderIdentity &b)
{
    // Both must be USB or both not, with equal firmware, before anything else is compared.
    if (a.usb != b.usb || a.firmware != b.firmware)
        return false;
    if (!a.usb)
        return a.path == b.path;
    // Serial numbers are equal here, so when a's is empty both are, and only then must the USB
    // ports match ("1-1.2" against "1-2").
    return a.vendor == b.vendor && a.product == b.product && a.interface == b.interface && a.serial == b.serial &&
           (!a.serial.empty() || a.usbPort == b.usbPort);
}

std::string describe(const ReaderIdentity &identity)
{
    std::string text;
    if (identity.usb) {
        text = "USB " + identity.vendor + ":" + identity.product;
        // Without a serial number the port is what tells the reader apart, so it is named instead.
        text += identity.serial.empty() ? " in port " + identity.usbPort + " (no serial number)"
                                        : " serial " + identity.serial;
        if (!identity.interface.empty())
            text += ", interface " + identity.interface;
    } else {
        text = identity.path;
    }
    if (!identity.firmware.empty())
        text += ", " + identity.firmware;
    return text;
}

}  // namespace rfdll
