// libFuzzer target for the frame parser. The first input byte picks how the
// stream is cut into chunks; each chunk is fed, then every frame taken out.
//
// 1. The rest of the input, as it is: every frame that comes out is the
//    encoding of the bytes it came from, and the buffer stays below one
//    frame's worth.
// 2. The rest of the input made into noise + an intact frame + noise: that
//    frame comes out, as soon as the chunk with its last byte is fed. The one
//    way it may not is when the noise holds an intact frame of its own that
//    overlaps it and ends no later: that one comes out instead.
#include "frame.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Span {
    size_t begin, end;  // offsets in the stream
};

// Feeds stream in chunks and checks that every frame comes from where the
// parser says it does. Returns where each frame lay, in order. after(fed,
// frames) is called after every chunk has been drained.
template <typename After>
std::vector<Span> run(const Bytes &stream, size_t chunk, After after)
{
    rfproto::FrameParser parser;
    std::vector<Span> frames;
    for (size_t fed = 0; fed < stream.size();) {
        const size_t n = std::min(chunk, stream.size() - fed);
        parser.feed(std::span(stream).subspan(fed, n));
        fed += n;
        while (auto frame = parser.next()) {
            if (frame->payload.size() > rfproto::kMaxPayload)
                std::abort();
            // A frame leaves nothing of itself behind, so it ended where the
            // buffered bytes begin; its bytes there are its encoding.
            const auto bytes = rfproto::encode(frame->seq, frame->command, frame->payload);
            const size_t end = fed - parser.buffered();
            if (end < bytes.size() || !std::equal(bytes.begin(), bytes.end(), stream.begin() + (end - bytes.size())))
                std::abort();
            if (!frames.empty() && end - bytes.size() < frames.back().end)
                std::abort();  // frames come out in order and do not share bytes
            frames.push_back({end - bytes.size(), end});
        }
        if (parser.buffered() >= rfproto::kMaxFrame)
            std::abort();
        after(fed, frames);
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t chunk = 1 + data[0] % 16;
    const Bytes input(data + 1, data + size);
    run(input, chunk, [](size_t, const std::vector<Span> &) {});

    // The input's next bytes give the frame: the length of the noise before
    // it, its payload length, sequence number, command and payload; what is
    // left is the noise, before and after.
    if (input.size() < 5)
        return 0;
    const size_t lead = input[0];
    const size_t length = input[1] % (rfproto::kMaxPayload + 1);
    const uint16_t seq = static_cast<uint16_t>(input[2] << 8 | input[3]);
    const uint8_t command = input[4];
    const size_t payloadEnd = std::min(input.size(), 5 + length);
    const Bytes payload(input.begin() + 5, input.begin() + static_cast<std::ptrdiff_t>(payloadEnd));
    const Bytes noise(input.begin() + static_cast<std::ptrdiff_t>(payloadEnd), input.end());
    const size_t before = std::min(lead, noise.size());

    Bytes stream(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(before));
    const Bytes real = rfproto::encode(seq, command, payload);
    stream.insert(stream.end(), real.begin(), real.end());
    stream.insert(stream.end(), noise.begin() + static_cast<std::ptrdiff_t>(before), noise.end());
    const Span at{before, before + real.size()};

    run(stream, chunk, [&](size_t fed, const std::vector<Span> &frames) {
        if (fed < at.end)
            return;
        for (const Span &f : frames) {
            if (f.begin == at.begin && f.end == at.end)
                return;  // the frame itself
            if (f.begin < at.end && f.end > at.begin && f.end <= at.end)
                return;  // an overlapping frame of the noise's that ended no later
        }
        std::abort();  // its last byte is in, and it has not come out
    });
    return 0;
}
