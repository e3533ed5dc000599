/*
 * Plays an ISO 14443 A card's side of the reader's frames: receive checks each frame against the
 * card's state and cascade level and returns the answer bytes, or nothing. Idle and Halt wake only
 * on a seven-bit REQA or WUPA, Ready walks anticollision and select level by level, and Active
 * leaves only by HLTA or by a frame that does not fit. fallBack and fieldOff are the two ways
 * back, and crcA both builds the CRC of each SAK and checks the CRC of incoming select and HLTA
 * frames.
 */
#include "card.h"

#include <algorithm>
#include <utility>

namespace rfboard {

namespace {

constexpr std::uint8_t kReqa = 0x26;
constexpr std::uint8_t kWupa = 0x52;
constexpr std::uint8_t kHlta = 0x50;
constexpr std::uint8_t kSel[] = {0x93, 0x95, 0x97};
constexpr std::uint8_t kNvbAll = 0x20;     // SEL and NVB only
constexpr std::uint8_t kNvbSelect = 0x70;  // SEL, NVB, 4 UID bytes, BCC
constexpr std::uint8_t kCascadeTag = 0x88;
constexpr std::uint8_t kSakMore = 0x04;  // the UID goes on at the next level
constexpr std::uint8_t kSakDone = 0x00;  // complete; no ISO 14443-4 behind it

// Appends CRC_A low byte first, as each SAK goes on the air; the last byte is whole, so lastBits
// is 0.
Air withCrc(std::vector<std::uint8_t> bytes)
{
    const std::uint16_t crc = crcA(bytes);
    bytes.push_back(static_cast<std::uint8_t>(crc));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return {std::move(bytes), 0};
}

}  // namespace

std::uint16_t crcA(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0x6363;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

Card::Card(std::vector<std::uint8_t> uid) : m_uid(std::move(uid)) {}

// For a 4-byte UID the one level is the UID itself. For 7 bytes, say 04 A1 B2 C3 D4 E5 F6, level 1
// is 88 04 A1 B2 and level 2 is C3 D4 E5 F6; any level other than 1 gives that second half.
std::vector<std::uint8_t> Card::levelBytes(int level) const
{
    if (m_uid.size() == 4)
        return m_uid;
    if (level == 1)
        return {kCascadeTag, m_uid[0], m_uid[1], m_uid[2]};
    return {m_uid.begin() + 3, m_uid.end()};
}

void Card::fieldOff()
{
    m_state = State::Idle;
    m_fromHalt = false;
    m_level = 1;
}

std::optional<Air> Card::receive(const Air &frame)
{
    const auto &b = frame.bytes;
    if (b.empty())
        return std::nullopt;
    // A short frame: seven bits, REQA or WUPA.
    if (b.size() == 1 && frame.lastBits == 7) {
        // Only the low seven bits were sent, so the eighth is masked off before comparing.
        const std::uint8_t command = b[0] & 0x7F;
        const bool wakes = (command == kReqa && m_state == State::Idle) ||
                           (command == kWupa && (m_state == State::Idle || m_state == State::Halt));
        if (!wakes) {
            if (m_state == State::Ready || m_state == State::Active)
                fallBack();
            return std::nullopt;
        }
        // Remembered so that a later frame that does not fit sends the card back to Halt rather
        // than Idle.
        m_fromHalt = m_state == State::Halt;
        m_state = State::Ready;
        m_level = 1;
        // ATQA: bit 3 for bit frame anticollision, bits 7 and 8 the UID's size.
        return Air{{static_cast<std::uint8_t>(m_uid.size() == 4 ? 0x04 : 0x44), 0x00}, 0};
    }
    if (frame.lastBits != 0)
        return std::nullopt;  // no other frame of ISO 14443-3 ends in a part of a byte

    switch (m_state) {
    case State::Idle:
    case State::Halt:
        return std::nullopt;  // only REQA or WUPA wake it
    case State::Ready:
        if (b.size() >= 2 && b[0] == kSel[m_level - 1]) {
            std::vector<std::uint8_t> part = levelBytes(m_level);
            const std::uint8_t bcc = part[0] ^ part[1] ^ part[2] ^ part[3];
            if (b[1] == kNvbAll && b.size() == 2) {
                part.push_back(bcc);
                return Air{part, 0};
            }
            // crcA over a frame that ends in its own CRC, low byte first, comes out 0, so this
            // checks the last two bytes without splitting them off; b[6] is the BCC after the four
            // UID bytes.
            if (b[1] == kNvbSelect && b.size() == 9 && crcA(b) == 0 &&
                std::equal(part.begin(), part.end(), b.begin() + 2) && b[6] == bcc) {
                if (m_level < levels()) {
                    ++m_level;
                    return withCrc({kSakMore});
                }
                m_state = State::Active;
                return withCrc({kSakDone});
            }
        }
        fallBack();
        return std::nullopt;
    case State::Active:
        if (b.size() == 4 && b[0] == kHlta && b[1] == 0x00 && crcA(b) == 0) {
            m_state = State::Halt;
            return std::nullopt;  // HLTA has no answer
        }
        fallBack();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace rfboard
