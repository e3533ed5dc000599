#include "frame.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace rfproto {

std::uint16_t crc16(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::vector<std::uint8_t> encode(std::uint16_t seq, std::uint8_t command, std::span<const std::uint8_t> payload)
{
    assert(payload.size() <= kMaxPayload);
    std::vector<std::uint8_t> frame;
    frame.reserve(kOverhead + payload.size());
    frame.push_back(kStartByte);
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.push_back(static_cast<std::uint8_t>(seq >> 8));
    frame.push_back(static_cast<std::uint8_t>(seq & 0xFF));
    frame.push_back(command);
    frame.insert(frame.end(), payload.begin(), payload.end());
    const std::uint16_t crc = crc16(std::span(frame).subspan(1));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

namespace {

enum class Verdict { Pending, Bad, Intact };

// What the bytes from a start byte on make of it: an intact frame of
// kOverhead + LEN bytes, a length out of range or a CRC that does not match,
// or not enough bytes yet to tell.
Verdict examine(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 2)
        return Verdict::Pending;
    const std::size_t length = bytes[1];
    if (length > kMaxPayload)
        return Verdict::Bad;
    const std::size_t total = kOverhead + length;
    if (bytes.size() < total)
        return Verdict::Pending;
    const std::uint16_t expected = crc16(bytes.subspan(1, total - 3));
    const std::uint16_t received = static_cast<std::uint16_t>(bytes[total - 2] << 8 | bytes[total - 1]);
    return expected == received ? Verdict::Intact : Verdict::Bad;
}

}  // namespace

void FrameParser::feed(std::span<const std::uint8_t> bytes)
{
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

void FrameParser::drop(std::size_t count)
{
    const auto end = m_buffer.begin() + static_cast<std::ptrdiff_t>(count);
    const auto starts = static_cast<std::size_t>(std::count(m_buffer.begin(), end, kStartByte));
    m_rejected += starts;
    m_skipped += count - starts;
    m_buffer.erase(m_buffer.begin(), end);
}

std::optional<Frame> FrameParser::next()
{
    // Every start byte is a candidate, not only the first: a false start
    // whose length reaches past what has arrived must not hide a frame that
    // begins inside it. Of the intact frames in the buffer, the one that ends
    // first wins (the earlier start on a tie), which is the frame a byte-by-
    // byte feed would have completed first; so the outcome does not depend on
    // how the stream was cut into chunks. Frames that begin after its end
    // cannot end before it, so the search stops there.
    std::size_t pending = m_buffer.size();  // the first candidate still waiting for bytes
    std::size_t start = 0, end = SIZE_MAX;  // the winner so far
    for (std::size_t at = 0; at < m_buffer.size() && at < end; ++at) {
        if (m_buffer[at] != kStartByte)
            continue;
        const auto rest = std::span<const std::uint8_t>(m_buffer).subspan(at);
        switch (examine(rest)) {
        case Verdict::Pending:
            pending = std::min(pending, at);
            break;
        case Verdict::Bad:
            break;
        case Verdict::Intact:
            if (at + kOverhead + rest[1] < end) {
                start = at;
                end = at + kOverhead + rest[1];
            }
            break;
        }
    }
    if (end == SIZE_MAX) {
        // Nothing intact yet: keep only what may still become a frame. The
        // first pending candidate is shorter than its length asks for, so the
        // buffer stays below kMaxFrame.
        drop(pending);
        return std::nullopt;
    }

    // Whatever lies before the winner, including candidates that overlap it,
    // is given up.
    drop(start);
    Frame frame;
    frame.seq = static_cast<std::uint16_t>(m_buffer[2] << 8 | m_buffer[3]);
    frame.command = m_buffer[4];
    frame.payload.assign(m_buffer.begin() + 5, m_buffer.begin() + static_cast<std::ptrdiff_t>(end - start - 2));
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(end - start));
    return frame;
}

}  // namespace rfproto
