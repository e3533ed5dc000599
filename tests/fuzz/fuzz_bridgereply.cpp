// libFuzzer target for the bridge's replies as the library takes them in: the
// bridge runs libnfc against whatever chip is on the line, so its messages
// are untrusted bytes. A message too short for a code is refused; any other
// decodes to the code and text that encode back into the same message, up
// to the longest one.
#include "nfcbridge/messages.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > rfdll::bridge::kMaxMessage)
        return 0;  // more than one receive takes in
    const std::string_view m(reinterpret_cast<const char *>(data), size);
    // The input as it is, and repeated to the longest message there is.
    std::string longest;
    while (size > 0 && longest.size() < rfdll::bridge::kMaxMessage)
        longest.append(m.substr(0, rfdll::bridge::kMaxMessage - longest.size()));
    for (const std::string_view message : {m, std::string_view(longest)}) {
        const std::optional<rfdll::bridge::Reply> r = rfdll::bridge::decodeReply(message);
        if (r.has_value() != (message.size() >= 4))
            std::abort();
        if (r && rfdll::bridge::encode(*r) != message)
            std::abort();
    }
    return 0;
}
