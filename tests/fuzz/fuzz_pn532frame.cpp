// libFuzzer target for the PN532 frame parser. The first input byte picks how
// the rest is cut into chunks; each chunk is fed, then every frame taken out.
// Every data frame that comes out lies in the stream as its encoding (the
// postamble may be missing), its data within what the chip's buffer holds;
// and once drained, the parser keeps less than one frame's worth.
#include "pn532frame.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace pn = rfproto::pn532;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t chunk = 1 + data[0] % 16;
    const std::vector<uint8_t> stream(data + 1, data + size);
    // Start code, extended length and its checksum, data, checksum, postamble.
    constexpr size_t kLongest = 2 + 5 + pn::kMaxFrameData + 2;
    pn::FrameParser parser;
    for (size_t fed = 0; fed < stream.size();) {
        const size_t n = std::min(chunk, stream.size() - fed);
        parser.feed(std::span(stream).subspan(fed, n));
        fed += n;
        while (auto frame = parser.next()) {
            if (frame->kind != pn::Frame::Data) {
                if (!frame->data.empty())
                    std::abort();
                continue;
            }
            if (frame->data.empty() || frame->data.size() > pn::kMaxFrameData)
                std::abort();
            // Its bytes from the start code to the data checksum, in the form
            // it came in: a short frame may come in the extended form too.
            const std::vector<uint8_t> &d = frame->data;
            std::vector<uint8_t> bytes{0x00, 0xFF};
            const auto high = static_cast<uint8_t>(d.size() >> 8), low = static_cast<uint8_t>(d.size());
            if (frame->extended)
                bytes.insert(bytes.end(), {0xFF, 0xFF, high, low, static_cast<uint8_t>(-(high + low))});
            else
                bytes.insert(bytes.end(), {low, static_cast<uint8_t>(-low)});
            bytes.insert(bytes.end(), d.begin(), d.end());
            uint8_t sum = 0;
            for (const uint8_t b : d)
                sum = static_cast<uint8_t>(sum + b);
            bytes.push_back(static_cast<uint8_t>(-sum));
            if (std::search(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(fed), bytes.begin(),
                            bytes.end()) == stream.begin() + static_cast<std::ptrdiff_t>(fed))
                std::abort();
        }
        std::vector<uint8_t> rest = parser.takeRest();
        if (rest.size() >= kLongest)
            std::abort();
        parser.feed(rest);
    }
    return 0;
}
