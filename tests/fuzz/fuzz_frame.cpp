// libFuzzer target for the frame parser: any byte stream, cut into chunks
// anywhere, yields only intact frames and never grows the buffer.
#include "frame.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t chunk = 1 + data[0] % 16;  // the first byte picks how the stream is cut
    rfproto::FrameParser parser;
    for (size_t at = 1; at < size; at += chunk) {
        parser.feed(std::span(data + at, std::min(chunk, size - at)));
        while (auto frame = parser.next()) {
            if (frame->payload.size() > rfproto::kMaxPayload)
                std::abort();
            // What came out must be what went in: its encoding is in the input.
            const auto bytes = rfproto::encode(frame->seq, frame->command, frame->payload);
            if (!memmem(data + 1, size - 1, bytes.data(), bytes.size()))
                std::abort();
        }
        if (parser.buffered() >= rfproto::kMaxFrame)
            std::abort();
    }
    return 0;
}
