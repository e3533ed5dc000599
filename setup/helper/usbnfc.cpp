#include "usbnfc.h"

#include "identity.h"
#include "link_nfc.h"
#include "printable.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace portsetup {

using rfdll::printable;

std::vector<UsbNfcReader> usbNfcReaders(const std::string &sysBusUsb)
{
    // The USB ids of the readers that libnfc's USB drivers take.
    static constexpr std::string_view kKnown[] = {"04cc:0531", "04cc:2533", "04e6:5591", "04e6:5594", "054c:0193",
                                                  "054c:02e1", "1fd3:0608", "072f:2200", "072f:90cc"};
    namespace fs = std::filesystem;
    const auto attribute = [](const fs::path &file) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec))
            return std::string();
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line.substr(0, 128);
    };
    std::vector<UsbNfcReader> readers;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(sysBusUsb, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(':') != std::string::npos)
            continue;  // an interface of a device, not the device
        UsbNfcReader r{name, {}, {}, 0, 0};
        r.usb.vendor = attribute(entry.path() / "idVendor");
        r.usb.product = attribute(entry.path() / "idProduct");
        const std::string id = r.usb.vendor + ":" + r.usb.product;
        if (std::find(std::begin(kKnown), std::end(kKnown), id) == std::end(kKnown))
            continue;
        r.usb.manufacturer = attribute(entry.path() / "manufacturer");
        r.usb.productName = attribute(entry.path() / "product");
        r.usb.serial = attribute(entry.path() / "serial");
        r.busnum = static_cast<unsigned>(std::strtoul(attribute(entry.path() / "busnum").c_str(), nullptr, 10));
        r.devnum = static_cast<unsigned>(std::strtoul(attribute(entry.path() / "devnum").c_str(), nullptr, 10));
        readers.push_back(std::move(r));
    }
    std::sort(readers.begin(), readers.end(), [](const auto &a, const auto &b) { return a.device < b.device; });
    return readers;
}

namespace {
std::mutex gNoteLock;
std::string gNote;  // what the last listing of USB NFC readers did
}  // namespace

std::vector<UsbNfcReader> listUsbNfcReaders(int timeoutMs, const std::string &sysBusUsb)
{
    std::string note;
    std::vector<UsbNfcReader> readers;
    if (!rfdll::usbReadersSupported()) {
        note = "none on this platform";
    } else {
        // As long as auto_open has for it.
        const rfdll::UsbReaders found = rfdll::usbReaders(rfdll::Budget::open(timeoutMs, rfdll::Clock::now()));
        if (found.outcome == rfdll::UsbReaders::Outcome::NotAsked) {
            readers = usbNfcReaders(sysBusUsb);
            note = "listed from sysfs by the USB ids of the readers libnfc drives, as libnfc could not be asked (" +
                   printable(found.note) + ")";
        } else {
            note = "listed by libnfc in the library's bridge: " + printable(found.note);
            const std::vector<UsbNfcReader> known = usbNfcReaders(sysBusUsb);
            rfdll::SystemRoots roots;
            roots.busUsb = sysBusUsb;
            for (const std::string &name : found.names) {
                UsbNfcReader r;
                r.name = name;
                // Its USB device in sysfs, by the bus and address in libnfc's name for it.
                if (const std::optional<rfdll::ReaderIdentity> id = rfdll::usbReaderIdentity(name, roots))
                    for (const UsbNfcReader &k : known)
                        if (k.device == id->usbPort) {
                            r.device = k.device;
                            r.usb = k.usb;
                        }
                readers.push_back(std::move(r));
            }
        }
    }
    const std::lock_guard lock(gNoteLock);
    gNote = note;
    return readers;
}

std::string lastUsbNfcNote()
{
    const std::lock_guard lock(gNoteLock);
    return gNote.empty() ? "not looked for" : gNote;
}
}  // namespace portsetup
