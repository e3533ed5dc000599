#include "nfc.h"

#include "rfdll.h"

#include <nfc/nfc.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace rfdll::nfc {
namespace {

// nfc_init writes the log level into the environment (setenv), which is not
// safe beside another thread doing the same, and nfc_exit frees libnfc's
// list of drivers, which nfc_open and nfc_list_devices go through; contexts
// are made, opened or listed in, and ended one at a time, under gContexts.
// Calls on open devices need no such lock.
std::mutex gContexts;

// Contexts to end, left by a Reader that let its device go while gContexts
// was held (libnfc's open of another chip can hold it for a second or
// more): whoever holds gContexts ends them before it lets go, so that
// letting a reader go never waits for another's open.
std::mutex gEndingLock;
std::vector<nfc_context *> gToEnd;

// Holds gContexts; ends the contexts left meanwhile before it lets go.
class ContextsLock {
public:
    ContextsLock() { gContexts.lock(); }
    explicit ContextsLock(std::adopt_lock_t) {}  // gContexts already held
    ~ContextsLock()
    {
        for (;;) {
            std::vector<nfc_context *> left;
            {
                const std::lock_guard lock(gEndingLock);
                left.swap(gToEnd);
            }
            for (nfc_context *context : left)
                nfc_exit(context);
            gContexts.unlock();
            // One left after the look above, by a thread that found
            // gContexts still held: ended here, unless another holder now
            // has gContexts and ends it itself.
            {
                const std::lock_guard lock(gEndingLock);
                if (gToEnd.empty())
                    return;
            }
            if (!gContexts.try_lock())
                return;
        }
    }
    ContextsLock(const ContextsLock &) = delete;
    ContextsLock &operator=(const ContextsLock &) = delete;
};

// Ends context now, or leaves it to the holder of gContexts.
void endContext(nfc_context *context)
{
    {
        const std::lock_guard lock(gEndingLock);
        gToEnd.push_back(context);
    }
    if (gContexts.try_lock()) {
        const ContextsLock held(std::adopt_lock);
    }
}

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

// The descriptors this process has open, each with what it refers to (the
// look's own, on /proc, among them).
using Descriptors = std::set<std::tuple<int, dev_t, ino_t, mode_t>>;
Descriptors openDescriptors()
{
    Descriptors fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    try {
        while (const dirent *entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            struct stat st {};
            if (entry->d_name[0] != '.' && ::fstat(fd, &st) == 0)
                fds.emplace(fd, st.st_dev, st.st_ino, st.st_mode);
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    return fds;
}

// libnfc opens the port, and the pipe it aborts a wait with, without
// O_CLOEXEC: a program that the host starts while connected (the setup
// helper, a document's opener) would keep the port open after closecomm,
// and the next connect would find it held by that program. Those of the
// descriptors made since before that are pipes or devices are marked
// close-on-exec; other kinds are left alone, as another thread may have
// opened them meanwhile. (A program started in the moment between libnfc's
// open and this still inherits them.)
void closeOnExecSince(const Descriptors &before)
{
    for (const auto &d : openDescriptors()) {
        const int fd = std::get<0>(d);
        const mode_t mode = std::get<3>(d);
        if (before.count(d) || !(S_ISFIFO(mode) || S_ISCHR(mode)))
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// The drivers of readers that libnfc finds on USB, without opening a port.
constexpr std::string_view kUsbDrivers[] = {"pn53x_usb:", "acr122_usb:", "acr122_pcsc:"};

}  // namespace

std::unique_ptr<Reader> Reader::open(const std::string &connstring, int timeoutMs, std::string &why)
{
    nfc_connstring text;
    if (!toConnstring(connstring, text)) {
        why = "the connection string is too long for libnfc";
        return nullptr;
    }
    const ContextsLock lock;
    nfc_context *context = nullptr;
    nfc_init(&context);
    if (!context) {
        why = "libnfc could not start (nfc_init failed)";
        return nullptr;
    }
    Descriptors before;
    try {
        before = openDescriptors();
    } catch (...) {
        nfc_exit(context);
        throw;
    }
    nfc_device *device = nfc_open(context, text);
    try {
        closeOnExecSince(before);
    } catch (...) {  // out of memory: the descriptors stay as libnfc made them
    }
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
    nfc_device_set_property_int(device, NP_TIMEOUT_COMMAND, timeoutMs);
    try {
        return std::unique_ptr<Reader>(new Reader(context, device));
    } catch (...) {
        nfc_close(device);
        nfc_exit(context);
        throw;
    }
}

Reader::~Reader()
{
    nfc_close(m_device);
    endContext(m_context);
}

Result Reader::setField(bool on, int timeoutMs)
{
    int rc = nfc_device_set_property_int(m_device, NP_TIMEOUT_COMMAND, timeoutMs);
    if (rc == NFC_SUCCESS)
        rc = nfc_device_set_property_bool(m_device, NP_ACTIVATE_FIELD, on);
    return {rc, codeOf(rc), nfc_strerror(m_device)};
}

std::string Reader::name() const { return nfc_device_get_name(m_device); }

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
    {
        const ContextsLock lock;
        nfc_context *context = nullptr;
        nfc_init(&context);
        if (!context) {
            note = "libnfc could not start (nfc_init failed)";
            return {};
        }
        count = nfc_list_devices(context, found, kMost);
        nfc_exit(context);
    }
    std::vector<std::string> usb;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view c(found[i], strnlen(found[i], sizeof found[i]));
        if (std::any_of(std::begin(kUsbDrivers), std::end(kUsbDrivers), [&](std::string_view d) { return c.starts_with(d); }))
            usb.emplace_back(c);
    }
    note = "libnfc lists " + std::to_string(count) + " reader(s), " + std::to_string(usb.size()) + " of them on USB";
    return usb;
}

}  // namespace rfdll::nfc
