/*
 * Lists USB NFC readers by joining two sources: the names libnfc gives in the library's bridge,
 * and the USB devices sysfs shows with the ids of readers libnfc drives. When the bridge cannot be
 * asked, the sysfs list stands alone. Otherwise each libnfc name is matched to its sysfs device by
 * bus and address, and the sysfs devices left over are added after them. Each listing leaves a
 * note of what it did in a shared, lock-guarded string, which lastUsbNfcNote() reads afterwards.
 */
#include "usbnfc.h"

#include "identity.h"
#include "link_nfc.h"
#include "printable.h"
#include "useraccess.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <unistd.h>

namespace portsetup {

using rfdll::printable;

std::vector<UsbNfcReader> usbNfcReaders(const rfdll::UsbNfcRoots &roots, const std::string &user)
{
    std::vector<UsbNfcReader> readers;
    for (const rfdll::UsbNfcDevice &d : rfdll::usbNfcDevices(roots)) {
        UsbNfcReader r;
        r.device = d.device;
        r.usb = d.usb;
        r.busnum = d.busnum;
        r.devnum = d.devnum;
        r.node = d.node;
        // What keeps the user from a reader is worked out only when a user is named. The
        // sysfs-only overload passes none, so its readers keep the default block.
        if (!user.empty())
            r.block = rfdll::usbNfcBlock(d, user, roots);
        readers.push_back(std::move(r));
    }
    return readers;
}

std::vector<UsbNfcReader> usbNfcReaders(const std::string &sysBusUsb)
{
    rfdll::UsbNfcRoots roots;
    roots.busUsb = sysBusUsb;
    return usbNfcReaders(roots, {});
}

namespace {
std::mutex gNoteLock;
std::string gNote;  // what the last listing of USB NFC readers did
}  // namespace

std::vector<UsbNfcReader> listUsbNfcReaders(int timeoutMs, const std::string &sysBusUsb)
{
    std::string note;
    std::vector<UsbNfcReader> readers;
    rfdll::UsbNfcRoots roots;
    roots.busUsb = sysBusUsb;
    const std::string user = nameOfUser(::getuid());
    if (!rfdll::usbReadersSupported()) {
        note = "none on this platform";
    } else {
        // As long as auto_open has for it.
        const rfdll::UsbReaders found = rfdll::usbReaders(rfdll::Budget::open(timeoutMs, rfdll::Clock::now()));
        // NotAsked means no libnfc list exists, so the readers come from sysfs by their USB ids
        // alone and carry no libnfc name.
        if (found.outcome == rfdll::UsbReaders::Outcome::NotAsked) {
            readers = usbNfcReaders(roots, user);
            note = "listed from sysfs by the USB ids of the readers libnfc drives, as libnfc could not be asked (" +
                   printable(found.note) + ")";
        } else {
            note = "listed by libnfc in the library's bridge: " + printable(found.note);
            std::vector<UsbNfcReader> known = usbNfcReaders(roots, user);
            for (const std::string &name : found.names) {
                UsbNfcReader r;
                r.name = name;
                // Its USB device in sysfs, by the bus and address in libnfc's name for it.
                for (UsbNfcReader &k : known)
                    if (!k.device.empty() && k.busnum != 0 &&
                        rfdll::deviceOfConnstring({rfdll::UsbNfcDevice{k.device, {}, k.busnum, k.devnum, {}, {}}},
                                                  name)) {
                        r = k;
                        r.name = name;
                        // Clearing the device marks the sysfs entry as taken. A later libnfc name
                        // then cannot match it again, and the loop below does not list it a second
                        // time.
                        k.device.clear();  // taken
                    }
                // A libnfc name that matched no sysfs device is still listed, with its name and
                // nothing else.
                readers.push_back(std::move(r));
            }
            // Those in sysfs that libnfc did not list, with why not where it shows.
            for (const UsbNfcReader &k : known)
                if (!k.device.empty())
                    readers.push_back(k);
        }
    }
    // The note is stored only at the end, under the lock, so lastUsbNfcNote() never sees one from
    // a listing that is still running.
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
