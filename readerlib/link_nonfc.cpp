// Where the library drives no reader of the PN53x family: our protocol only.
#include "link.h"
#include "rfdll.h"

namespace rfdll {

std::unique_ptr<OtherProtocol> chipProbe() { return nullptr; }

Opened openPn532(OwnedLine, const std::string &, const std::string &, const Budget &)
{
    Opened o;
    o.why = "this build drives no PN532";
    o.code = RFDLL_E_NO_READER;
    return o;
}

bool usbReadersSupported() { return false; }

std::vector<std::string> usbReaders(std::string &note, const Budget &)
{
    note = "this build drives no USB reader";
    return {};
}

Opened openUsbReader(const std::string &, const Budget &budget) { return openPn532(OwnedLine(), {}, {}, budget); }

}  // namespace rfdll
