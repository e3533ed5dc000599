#include "nfc.h"

#include "rfdll.h"

#include <nfc/nfc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace rfdll::nfc {
namespace {

std::int32_t codeOf(int nfcCode)
{
    switch (nfcCode) {
    case NFC_SUCCESS:
        return RFDLL_OK;
    case NFC_ETIMEOUT:
        return RFDLL_E_TIMEOUT;
    case NFC_EIO:
    case NFC_ENOTSUCHDEV:  // a USB reader that has gone
        return RFDLL_E_IO;
    case NFC_ECHIP:  // the chip answered with an error of its own
        return RFDLL_E_REFUSED;
    case NFC_EDEVNOTSUPP:
    case NFC_ENOTIMPL:
        return RFDLL_E_NOT_SUPPORTED;
    case NFC_EINVARG:
    case NFC_EOVFLOW:
    case NFC_ESOFT:
        return RFDLL_E_INTERNAL;
    default:  // an aborted command, an RF transmission error
        return RFDLL_E_BAD_REPLY;
    }
}

bool toConnstring(const std::string &text, nfc_connstring &out)
{
    if (text.size() >= sizeof out)
        return false;
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), text.size());
    return true;
}

// The drivers of readers that libnfc finds on USB, without opening a port.
constexpr std::string_view kUsbDrivers[] = {"pn53x_usb:", "acr122_usb:", "acr122_pcsc:"};

bool onUsb(std::string_view connstring)
{
    return std::any_of(std::begin(kUsbDrivers), std::end(kUsbDrivers),
                       [&](std::string_view d) { return connstring.starts_with(d); });
}

// libnfc's USB drivers read in passes of 200 ms and take one pass off the
// command timeout before they read at all: with 200 ms or less they give up
// before the reader's answer is read. They get that pass on top, so that a
// reader that answers within the call's timeout is heard, and one that does
// not is given up by libnfc itself (a timeout, the reader kept), inside the
// call's bound of the timeout and 50 ms: libnfc's own work around its reads
// takes up to 30 ms of that on an emulated machine.
constexpr int kUsbAllowanceMs = 200;

int libnfcTimeout(bool usb, int timeoutMs) { return usb ? timeoutMs + kUsbAllowanceMs : timeoutMs; }

}  // namespace

std::unique_ptr<Reader> Reader::open(const std::string &connstring, int timeoutMs, std::string &why)
{
    nfc_connstring text;
    if (!toConnstring(connstring, text)) {
        why = "the connection string is too long for libnfc";
        return nullptr;
    }
    nfc_context *context = nullptr;
    nfc_init(&context);
    if (!context) {
        why = "libnfc could not start (nfc_init failed)";
        return nullptr;
    }
    nfc_device *device = nfc_open(context, text);
    if (!device) {
        nfc_exit(context);
        why = "libnfc could not open it (LIBNFC_LOG_LEVEL=3 shows libnfc's reasons)";
        return nullptr;
    }
    // nfc_open gives the device once the chip has passed its line test, even
    // when setting the chip up after that failed (the chip silent, garbled
    // or gone); only its last error tells, and such a device is no reader.
    if (nfc_device_get_last_error(device) != NFC_SUCCESS) {
        const std::string said = nfc_strerror(device);  // (libnfc's own words, as short as they are)
        nfc_close(device);
        nfc_exit(context);
        why = "libnfc could not set the chip up (libnfc said: " + said + ")";
        return nullptr;
    }
    // Also what closing it waits for a chip that has stopped answering.
    const bool usb = onUsb(connstring);
    nfc_device_set_property_int(device, NP_TIMEOUT_COMMAND, libnfcTimeout(usb, timeoutMs));
    try {
        return std::unique_ptr<Reader>(new Reader(context, device, usb));
    } catch (...) {
        nfc_close(device);
        nfc_exit(context);
        throw;
    }
}

Reader::~Reader()
{
    nfc_close(m_device);
    nfc_exit(m_context);
}

Result Reader::setField(bool on, int timeoutMs)
{
    int rc = nfc_device_set_property_int(m_device, NP_TIMEOUT_COMMAND, libnfcTimeout(m_usb, timeoutMs));
    if (rc == NFC_SUCCESS)
        rc = nfc_device_set_property_bool(m_device, NP_ACTIVATE_FIELD, on);
    return {rc, codeOf(rc), nfc_strerror(m_device)};
}

Result Reader::findCard(int waitMs, std::string &card)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int rc = nfc_initiator_init(m_device);
    const nfc_modulation typeA{NMT_ISO14443A, NBR_106};
    while (rc >= 0) {
        nfc_target target{};
        rc = nfc_initiator_select_passive_target(m_device, typeA, nullptr, 0, &target);
        if (rc > 0) {
            const nfc_iso14443a_info &a = target.nti.nai;
            char hex[3];
            for (std::size_t i = 0; i < a.szUidLen && i < sizeof a.abtUid; ++i) {
                std::snprintf(hex, sizeof hex, "%02X", a.abtUid[i]);
                card += hex;
            }
            char rest[16];
            std::snprintf(rest, sizeof rest, " %02X%02X %02X", a.abtAtqa[0], a.abtAtqa[1], a.btSak);
            card += rest;
            nfc_initiator_deselect_target(m_device);
            return {NFC_SUCCESS, RFDLL_OK, "a card"};
        }
        if (rc < 0 || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (rc < 0)
        return {rc, codeOf(rc), nfc_strerror(m_device)};
    return {0, RFDLL_E_REFUSED, "no card"};
}

std::string Reader::name() const { return nfc_device_get_name(m_device); }

// libnfc's description of the device starts with the chip's line, which it
// made from GetFirmwareVersion at the open: "chip: PN533 v2.7". Nothing is
// sent for it.
std::string Reader::firmware() const
{
    char *about = nullptr;
    if (nfc_device_get_information_about(m_device, &about) < 0 || !about)
        return {};
    std::string text(about);
    nfc_free(about);
    text = text.substr(0, text.find('\n'));
    constexpr std::string_view kChip = "chip: ";
    return text.starts_with(kChip) ? text.substr(kChip.size()) : text;
}

std::vector<std::string> usbReaders(std::string &note)
{
    std::error_code ec;
    if (!std::filesystem::exists("/dev/bus/usb", ec)) {
        note = "no USB device files (/dev/bus/usb): no USB readers to list";
        return {};
    }
    constexpr std::size_t kMost = 16;
    nfc_connstring found[kMost];
    std::size_t count = 0;
    nfc_context *context = nullptr;
    nfc_init(&context);
    if (!context) {
        note = "libnfc could not start (nfc_init failed)";
        return {};
    }
    count = nfc_list_devices(context, found, kMost);
    nfc_exit(context);
    std::vector<std::string> usb;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view c(found[i], strnlen(found[i], sizeof found[i]));
        if (onUsb(c))
            usb.emplace_back(c);
    }
    note = "libnfc lists " + std::to_string(count) + " reader(s), " + std::to_string(usb.size()) + " of them on USB";
    return usb;
}

}  // namespace rfdll::nfc
