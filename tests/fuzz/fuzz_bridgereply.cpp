// libFuzzer target for the bridge's replies as the library takes them in: the
// bridge runs libnfc against whatever chip is on the line, so its messages
// are untrusted bytes. A message too short for a code is refused; any other
// decodes to the code and text that encode back into the same message.
#include "nfcbridge/messages.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > rfdll::bridge::kMaxMessage)
        return 0;  // more than one receive takes in
    const std::string_view m(reinterpret_cast<const char *>(data), size);
    const std::optional<rfdll::bridge::Reply> r = rfdll::bridge::decodeReply(m);
    if (r.has_value() != (size >= 4))
        std::abort();
    if (r && rfdll::bridge::encode(*r) != m)
        std::abort();
    return 0;
}
