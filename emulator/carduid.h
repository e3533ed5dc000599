// A card's UID as the command lines of rfemu and the simulated board take it.
#ifndef RFEMU_CARDUID_H
#define RFEMU_CARDUID_H

#include <cstdint>
#include <string>
#include <vector>

// 4 or 7 bytes in hex digits, pairs of them optionally separated by colons
// (04:A2:...), the first not 88 (the cascade tag). Where text is not one,
// bad is told why in the words of --card (a program's end on a bad command
// line), and what comes back is empty.
std::vector<std::uint8_t> cardUid(const char *text, void (*bad)(const std::string &problem));

#endif  // RFEMU_CARDUID_H
