// Where a reader is, on Windows: a COM port is known by its name alone, and
// there are no USB readers through libnfc.
#include "identity.h"
#include "serialline.h"

namespace rfdll {

ReaderIdentity serialIdentity(const std::string &path, const SystemRoots &)
{
    ReaderIdentity id;
    id.path = path;
    return id;
}

std::optional<std::string> findSerial(const ReaderIdentity &identity, const SystemRoots &)
{
    if (!checkDevice(identity.path).exists)
        return std::nullopt;
    return identity.path;
}

std::optional<ReaderIdentity> usbReaderIdentity(const std::string &, const SystemRoots &) { return std::nullopt; }

std::optional<std::string> findUsbReader(const ReaderIdentity &, const SystemRoots &) { return std::nullopt; }

}  // namespace rfdll
