// Frames of the serial protocol: encoding, and parsing a byte stream. Plain
// GoogleTest, so that the same cases can run in the Windows build.
#include "frame.h"

#include <gtest/gtest.h>

#include <string>

using rfproto::Frame;
using Bytes = std::vector<uint8_t>;

namespace rfproto {
// How gtest prints a frame in a failure message.
inline void PrintTo(const Frame &f, std::ostream *os)
{
    *os << "{seq " << f.seq << ", cmd " << int(f.command) << ", payload";
    for (const uint8_t b : f.payload)
        *os << ' ' << int(b);
    *os << '}';
}
}  // namespace rfproto

namespace {

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes frame(uint16_t seq, uint8_t cmd, Bytes payload = {}) { return rfproto::encode(seq, cmd, payload); }

Bytes corrupted(Bytes bytes)
{
    bytes.back() ^= 0x01;
    return bytes;
}

struct Parsed {
    std::vector<Frame> frames;
    size_t rejected = 0;
};

// Feeds stream in pieces ending at the given offsets (and at its end),
// taking every frame out after each piece.
Parsed parse(const Bytes &stream, const std::vector<size_t> &cuts)
{
    rfproto::FrameParser parser;
    Parsed out;
    size_t from = 0;
    auto feedTo = [&](size_t to) {
        parser.feed(std::span(stream).subspan(from, to - from));
        from = to;
        while (auto f = parser.next())
            out.frames.push_back(*f);
    };
    for (const size_t cut : cuts)
        feedTo(cut);
    feedTo(stream.size());
    out.rejected = parser.rejectedFrames();
    return out;
}

}  // namespace

TEST(Frame, CrcCheckValue)
{
    // CRC-16/CCITT-FALSE of "123456789".
    const Bytes text{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(rfproto::crc16(text), uint16_t(0x29B1));
}

TEST(Frame, EncodeLayout)
{
    const Bytes f = frame(0x0107, rfproto::kBeep, {1});
    const uint16_t crc = rfproto::crc16(Bytes{1, 1, 7, 0x20, 1});
    EXPECT_EQ(f, (Bytes{0xA5, 1, 1, 7, 0x20, 1, uint8_t(crc >> 8), uint8_t(crc & 0xFF)}));
}

struct ParseCase {
    const char *name;
    Bytes stream;
    std::vector<Frame> frames;
    size_t rejected;
};

// Each stream is fed whole, one byte at a time, and in two pieces cut at
// every offset. Nothing is fed after a stream's last byte, so a frame must
// come out as soon as its own last byte is in.
TEST(FrameParser, Parse)
{
    const Bytes a = frame(1, 0x90, {0});
    const Bytes b = frame(2, 0x81, {0, 'R', 'F', 'R', 'D', 1});
    const Frame fa{1, 0x90, {0}}, fb{2, 0x81, {0, 'R', 'F', 'R', 'D', 1}};
    const Bytes longest(rfproto::kMaxPayload, 0xA5);

    const ParseCase cases[] = {
        {"one", a, {fa}, 0},
        {"two back to back", cat({a, b}), {fa, fb}, 0},
        {"empty payload", frame(3, 0x10), {Frame{3, 0x10, {}}}, 0},
        {"longest payload, all start bytes", frame(4, 0x20, longest), {Frame{4, 0x20, longest}}, 0},
        {"garbage before", cat({{0x00, 0x13, 0xFF}, a}), {fa}, 0},
        {"start byte in garbage", cat({{0xA5, 0x02, 0x01}, a}), {fa}, 1},
        {"high sequence numbers", frame(0xFFFE, 0x90, {0}), {Frame{0xFFFE, 0x90, {0}}}, 0},
        {"bad CRC", corrupted(a), {}, 1},
        {"bad CRC, then a good one", cat({corrupted(a), b}), {fb}, 1},
        {"too long", Bytes{0xA5, 33, 0, 1, 0x10}, {}, 1},
        {"too long, then a good one", cat({{0xA5, 0xFF}, a}), {fa}, 1},
        {"cut short", Bytes(a.begin(), a.end() - 1), {}, 0},
        {"nothing but garbage", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, {}, 0},
        // A false start whose length reaches past the frame behind it.
        {"false start with a plausible length", cat({{0xA5, 0x05}, a}), {fa}, 1},
        {"two false starts, then two frames", cat({{0xA5, 0x20, 0x00, 0xA5, 0x10}, a, b}), {fa, fb}, 2},
        // Overlapping intact frames: the one that ends first is taken.
        {"a frame inside a longer one", frame(5, 0x20, b), {fb}, 1},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::vector<size_t>>> feeds = {{"whole", {}}, {"byte by byte", {}}};
        for (size_t at = 1; at < c.stream.size(); ++at) {
            feeds[1].second.push_back(at);
            feeds.push_back({"cut at " + std::to_string(at), {at}});
        }
        for (const auto &[how, cuts] : feeds) {
            SCOPED_TRACE(how);
            const Parsed got = parse(c.stream, cuts);
            EXPECT_EQ(got.frames, c.frames);
            EXPECT_EQ(got.rejected, c.rejected);
        }
    }
}

// Whatever is fed, the parser holds no more than one frame's worth.
TEST(FrameParser, BufferStaysBounded)
{
    rfproto::FrameParser parser;
    Bytes noise(4096);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 37 + (i >> 3));
    parser.feed(noise);
    while (parser.next()) {
    }
    EXPECT_LT(parser.buffered(), rfproto::kMaxFrame);
}
