/*
 * Turns a --card value into a UID's bytes: parse gathers the bytes or a problem, and cardUid hands
 * any problem to the caller's bad function and returns what parse gave, empty on a problem.
 */
#include "carduid.h"

#include <cctype>

namespace {

std::vector<std::uint8_t> parse(const char *text, std::string &problem)
{
    std::vector<std::uint8_t> bytes;
    const auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto notOne = [&] {
        problem = std::string("--card needs a UID of 4 or 7 bytes in hex, not '") + text + "'";
        return std::vector<std::uint8_t>();
    };
    // Two hex digits at a time; a colon after a pair is passed over only when more text follows,
    // so '04:' fails on the next pair, as do '04::A2' and a lone digit at the end.
    for (const char *p = text; *p;) {
        if (!digit(p[0]) || !digit(p[1]))
            return notOne();
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
        if (*p == ':' && p[1])
            ++p;
    }
    if (bytes.size() != 4 && bytes.size() != 7)
        return notOne();
    if (bytes[0] == 0x88) {
        problem = "--card: no UID starts with 88, the cascade tag";
        return {};
    }
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> cardUid(const char *text, void (*bad)(const std::string &problem))
{
    std::string problem;
    std::vector<std::uint8_t> bytes = parse(text, problem);
    if (!problem.empty())
        bad(problem);
    return bytes;
}
