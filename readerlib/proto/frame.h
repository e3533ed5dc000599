// Frames of the reader's serial protocol (see docs/protocol.md).
//
//   0xA5 | LEN | SEQ high | SEQ low | CMD | PAYLOAD (LEN bytes) | CRC high | CRC low
//
// The CRC is CRC-16/CCITT-FALSE over LEN, SEQ, CMD and the payload.
// SEQ is 16 bits, so that a reply cannot be taken for the one to a request
// made 256 requests later.
#ifndef RFPROTO_FRAME_H
#define RFPROTO_FRAME_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rfproto {

inline constexpr std::uint8_t kStartByte = 0xA5;
inline constexpr std::size_t kMaxPayload = 32;
inline constexpr std::size_t kOverhead = 7;  // start, length, sequence (2), command, CRC (2)
inline constexpr std::size_t kMaxFrame = kOverhead + kMaxPayload;

// Commands, host to reader. A reply carries the command with kReplyBit set.
enum Command : std::uint8_t {
    kIdentify = 0x01,
    kPowerOn = 0x10,
    kPowerOff = 0x11,
    kBeep = 0x20,  // payload: the count, one byte
    kCard = 0x30,  // optional, announced by identify: the UID of the card in the field
};
inline constexpr std::uint8_t kReplyBit = 0x80;

// The first payload byte of every reply.
enum Status : std::uint8_t {
    kOk = 0x00,
    kRefused = 0x01,
    kUnknownCommand = 0x02,
    kBadArgument = 0x03,
    kNoCard = 0x04,  // the card command: no card answered
};

// What a reader puts after the status byte of its identify reply. A reader
// may add a byte of the optional commands it has (kHasCard), and after it
// the version of its firmware as text.
inline constexpr std::uint8_t kIdentity[] = {'R', 'F', 'R', 'D', 0x01};
inline constexpr std::uint8_t kHasCard = 0x01;

struct Frame {
    std::uint16_t seq = 0;
    std::uint8_t command = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Frame &, const Frame &) = default;
};

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// The frame's bytes on the wire. The payload must not exceed kMaxPayload.
std::vector<std::uint8_t> encode(std::uint16_t seq, std::uint8_t command, std::span<const std::uint8_t> payload = {});

// Pulls frames out of a byte stream. Bytes before a start byte are skipped;
// a start byte whose length is out of range or whose CRC does not match is
// dropped and the search goes on from the byte after it, so a frame that
// follows garbage is still found. A start byte that still waits for the
// bytes its length asks for does not hold up a frame that begins after it:
// an intact frame is found as soon as its last byte has been fed, wherever
// it starts. When intact frames overlap, the one that ends first is taken
// and the others are given up.
class FrameParser {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next complete, intact frame, or nothing until more bytes arrive.
    // Once it returns nothing, fewer than kMaxFrame bytes are buffered.
    std::optional<Frame> next();

    std::size_t skippedBytes() const { return m_skipped; }     // garbage between frames
    std::size_t rejectedFrames() const { return m_rejected; }  // start bytes given up: bad length or CRC, or overlapped
    std::size_t buffered() const { return m_buffer.size(); }

private:
    void drop(std::size_t count);  // gives up the first count bytes, counting them

    std::vector<std::uint8_t> m_buffer;
    std::size_t m_skipped = 0;
    std::size_t m_rejected = 0;
};

}  // namespace rfproto

#endif  // RFPROTO_FRAME_H
