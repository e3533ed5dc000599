/*
 * Decodes the text one UTF-8 sequence at a time, copying printable sequences whole and escaping
 * the bytes of invalid or control ones.
 */
#include "printable.h"

#include <cstdio>

namespace rfdll {

std::string printable(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        // The length of a valid UTF-8 sequence at i and its code point; 0
        // for a byte that does not start one.
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        char32_t code = lead;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        }
        // A lead byte outside these ranges (a continuation byte, C0, C1, F5 and above) leaves
        // length 0; a sequence cut short by the end of the text or a byte that is no continuation
        // also ends at 0.
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            code = (code << 6) | (byte(i + k) & 0x3Fu);
        }
        // Two-byte overlongs never get this far, since the lead starts at C2; E0 80 80 decodes to
        // 0 and is overlong.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        const bool invalid = length == 0 || overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E ||
                             code == 0x200F || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
                             (code >= 0x2066 && code <= 0x2069) || (code >= 0x200B && code <= 0x200D) ||
                             code == 0x2060 || code == 0xFEFF;
        // An invalid sequence escapes only its lead byte and decoding resumes at the next one: F0
        // 41 gives \xF0, then A.
        if (invalid)
            length = 1;
        if (invalid || control) {
            for (std::size_t k = 0; k < length; ++k) {
                char hex[5];
                // Five bytes hold the four characters of \xHH and the terminator.
                std::snprintf(hex, sizeof hex, "\\x%02X", byte(i + k));
                shown += hex;
            }
        } else {
            shown.append(text.substr(i, length));
        }
        i += length;
    }
    return shown;
}

}  // namespace rfdll
