/*
 * Builds and parses frames of the reader protocol: a start byte, a payload length, a big-endian
 * sequence number, a command, the payload and a big-endian CRC-16 (polynomial 0x1021, seeded with
 * 0xFFFF). encode() writes one frame for a request. FrameParser collects raw bytes through feed(),
 * and each next() call returns one checked frame, or nothing until more bytes arrive.
 */
#include "frame.h"

#include <algorithm>
#include <cassert>

namespace rfproto {

std::uint16_t crc16(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        // Each byte enters the high half, so bits are processed most significant first.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::vector<std::uint8_t> encode(std::uint16_t seq, std::uint8_t command,
                                 std::span<const std::uint8_t> payload)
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
    // The CRC covers length, sequence, command and payload, but not the start byte.
    const std::uint16_t crc = crc16(std::span(frame).subspan(1));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

void FrameParser::feed(std::span<const std::uint8_t> bytes)
{
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

std::optional<Frame> FrameParser::next()
{
    for (;;) {
        // Bytes before the first start byte are noise: they are dropped and counted in m_skipped.
        const auto start = std::find(m_buffer.begin(), m_buffer.end(), kStartByte);
        m_skipped += static_cast<std::size_t>(start - m_buffer.begin());
        m_buffer.erase(m_buffer.begin(), start);
        if (m_buffer.size() < 2)
            return std::nullopt;

        const std::size_t length = m_buffer[1];
        if (length > kMaxPayload) {
            ++m_rejected;
            // Only the start byte is dropped, not the claimed frame, so a start byte within those
            // bytes can begin the next try.
            m_buffer.erase(m_buffer.begin());
            continue;
        }
        const std::size_t total = kOverhead + length;
        // An incomplete frame stays buffered until feed() adds the rest.
        if (m_buffer.size() < total)
            return std::nullopt;

        // total - 3 leaves out the start byte and the two CRC bytes.
        const std::uint16_t expected = crc16(std::span(m_buffer).subspan(1, total - 3));
        const std::uint16_t received = static_cast<std::uint16_t>(m_buffer[total - 2] << 8 | m_buffer[total - 1]);
        if (expected != received) {
            ++m_rejected;
            m_buffer.erase(m_buffer.begin());
            continue;
        }

        Frame frame;
        frame.seq = static_cast<std::uint16_t>(m_buffer[2] << 8 | m_buffer[3]);
        frame.command = m_buffer[4];
        frame.payload.assign(m_buffer.begin() + 5, m_buffer.begin() + 5 + static_cast<std::ptrdiff_t>(length));
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(total));
        return frame;
    }
}

}  // namespace rfproto
