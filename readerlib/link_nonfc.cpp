// Where the library drives no reader of the PN53x family: our protocol only.
#include "chipprobe.h"
#include "link_nfc.h"
#include "rfdll.h"

namespace rfdll {

// No other chip's protocol is probed in this build: the caller always gets a null pointer.
std::unique_ptr<OtherProtocol> chipProbe() { return nullptr; }

// Every argument is ignored and the line passed in is not kept, so each call fails with
// RFDLL_E_NO_READER.
Opened openPn532(OwnedLine, const std::string &, const std::string &, const Budget &)
{
    Opened o;
    o.why = "this build drives no PN532";
    o.code = RFDLL_E_NO_READER;
    return o;
}

bool usbReadersSupported() { return false; }

UsbReaders usbReaders(const Budget &) { return {UsbReaders::Outcome::NoneHere, {}, "this build drives no USB reader"}; }

// Goes through openPn532, so a USB open fails with the same reason and code.
Opened openUsbReader(const std::string &, const Budget &budget) { return openPn532(OwnedLine(), {}, {}, budget); }

namespace {
// Nothing is begun early: result and open just call the one-step functions when asked.
class NoUsbListing final : public UsbListing {
public:
    UsbReaders result(const Budget &budget) override { return usbReaders(budget); }
    Opened open(const std::string &name, const Budget &budget) override { return openUsbReader(name, budget); }
};
}  // namespace

std::unique_ptr<UsbListing> beginUsbListing(const Budget &) { return std::make_unique<NoUsbListing>(); }

}  // namespace rfdll
