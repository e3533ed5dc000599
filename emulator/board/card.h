// A card in the field: an ISO 14443 A PICC as ISO 14443-3 has it answer
// REQA and WUPA, anticollision and select at cascade levels 1 and 2, and
// HLTA. It keeps no data beyond its UID; what it answers is bytes on the
// air, with the number of bits in the last one.
#ifndef RFBOARD_CARD_H
#define RFBOARD_CARD_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rfboard {

// CRC_A of ISO 14443-3: polynomial x^16 + x^12 + x^5 + 1 bit-reversed,
// preset 0x6363, sent low byte first.
std::uint16_t crcA(std::span<const std::uint8_t> bytes);

struct Air {
    std::vector<std::uint8_t> bytes;
    int lastBits = 0;  // valid bits in the last byte; 0 for all 8
};

class Card {
public:
    // uid: 4 or 7 bytes, the first not the cascade tag.
    explicit Card(std::vector<std::uint8_t> uid);

    // A frame from the reader; its answer, if it gives one.
    std::optional<Air> receive(const Air &frame);
    // The field goes: the card loses its power, and starts again idle.
    void fieldOff();

    enum class State { Idle, Ready, Active, Halt };
    State state() const { return m_state; }
    const std::vector<std::uint8_t> &uid() const { return m_uid; }

private:
    // The four UID bytes of cascade level 1, 2 (with the cascade tag where
    // the UID goes on).
    std::vector<std::uint8_t> levelBytes(int level) const;
    int levels() const { return m_uid.size() == 4 ? 1 : 2; }
    // Any frame that does not fit the state: back to idle, or to halt for a
    // card woken from it.
    void fallBack() { m_state = m_fromHalt ? State::Halt : State::Idle; }

    std::vector<std::uint8_t> m_uid;
    State m_state = State::Idle;
    bool m_fromHalt = false;
    int m_level = 1;
};

}  // namespace rfboard

#endif  // RFBOARD_CARD_H
