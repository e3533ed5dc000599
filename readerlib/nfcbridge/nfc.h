// Readers of the PN53x family through libnfc, in the NFC bridge: a PN532
// board on a serial port, which the library's port probe has found, or a USB
// reader that libnfc lists. libnfc's own header stays in nfc.cpp.
//
// libnfc writes its error messages to standard error at its default log
// level (LIBNFC_LOG_LEVEL or /etc/nfc/libnfc.conf set it): the bridge's
// standard error is a pipe that the library reads into its trace.
#ifndef RFDLL_NFC_H
#define RFDLL_NFC_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct nfc_context;
struct nfc_device;

namespace rfdll::nfc {

// What libnfc said to a call: its code, the library's code for it, and its
// words. NFC_EIO, which libnfc gives a reply it cannot use and a line that
// has gone alike, is RFDLL_E_IO here; the caller tells the two apart.
struct Result {
    int nfcCode = 0;
    std::int32_t code = 0;  // RFDLL_OK, RFDLL_E_TIMEOUT, RFDLL_E_IO, ...
    std::string words;      // libnfc's, such as "Success" or "Timeout"
};

// One reader, open in a libnfc context of its own.
class Reader {
public:
    // Opens connstring ("pn532_uart:/dev/ttyUSB0", or one usbReaders() gave),
    // with libnfc's command timeout set to timeoutMs. Returns nothing, with
    // the reason in why, when libnfc cannot.
    static std::unique_ptr<Reader> open(const std::string &connstring, int timeoutMs, std::string &why);
    ~Reader();  // closes the device (libnfc puts the chip to sleep) and the context
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Switches the RF field on or off, libnfc's command timeout set to
    // timeoutMs first (for a USB reader, with what libnfc's USB drivers take
    // off it).
    Result setField(bool on, int timeoutMs);
    // Polls for an ISO 14443A card until waitMs have passed, the field on:
    // its UID, ATQA and SAK as "04A1B2C3 0004 08" in card.
    Result findCard(int waitMs, std::string &card);
    std::string name() const;  // the device's name, as libnfc gives it
    // The chip and its firmware as GetFirmwareVersion gave them at the open
    // ("PN532 v1.6"); empty where libnfc does not say.
    std::string firmware() const;

private:
    Reader(nfc_context *context, nfc_device *device, bool usb) : m_context(context), m_device(device), m_usb(usb) {}
    nfc_context *m_context;
    nfc_device *m_device;
    bool m_usb;
};

// The USB readers that libnfc lists, by connection string, in its order.
// libnfc's scan that opens serial ports stays as the user has configured it
// (off by default), and serial readers it lists are left out: the port probe
// finds those. A system without USB device files (/dev/bus/usb) has no USB
// reader to list; note says what was done.
std::vector<std::string> usbReaders(std::string &note);

}  // namespace rfdll::nfc

#endif  // RFDLL_NFC_H
