// The card command of our readers (docs/protocol.md): the UID of the card in
// the reader's field. It is not one of the five functions: the library's
// own parts (the setup helper's test of a reader) ask it over a line.
#ifndef RFDLL_CARD_H
#define RFDLL_CARD_H

#include "frame.h"
#include "serialline.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rfdll {

struct CardAnswer {
    // RFDLL_OK with the UID; RFDLL_E_REFUSED with noCard where no card
    // answered, or without where the reader refused; RFDLL_E_NOT_SUPPORTED
    // for a reader that does not know the command; else as for a command.
    std::int32_t code = 0;
    bool noCard = false;
    std::vector<std::uint8_t> uid;  // 4 or 7 bytes
};

// Whether a reader's reply to identify announces the card command.
bool announcesCard(const rfproto::Frame &identifyReply);

// Asks the reader on line, with sequence number seq, by deadline; path
// names it in the trace.
CardAnswer readCard(Line line, const std::string &path, std::uint16_t seq, Clock::time_point deadline);

// "04A1B2C3"
std::string uidText(const std::vector<std::uint8_t> &uid);

}  // namespace rfdll

#endif  // RFDLL_CARD_H
