// What the faces of the virtual USB readers share below usbnfc.h: the
// little-endian fields of descriptors and CCID messages, and the endpoints
// of each face.
#ifndef RFEMU_USBFIELDS_H
#define RFEMU_USBFIELDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rfemu::usb::fields {

inline void put16(std::vector<std::uint8_t> &out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void put32(std::vector<std::uint8_t> &out, unsigned long value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline unsigned long get32(const std::uint8_t *p)
{
    return p[0] | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | static_cast<unsigned long>(p[3]) << 24;
}

inline std::string hex(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

// The bulk and interrupt endpoints of each face.
inline constexpr std::uint8_t kAcrInterrupt = 0x81;
inline constexpr std::uint8_t kAcrOut = 0x02;
inline constexpr std::uint8_t kAcrIn = 0x82;
inline constexpr std::uint8_t kPn533Out = 0x04;
inline constexpr std::uint8_t kPn533In = 0x84;

// The class descriptor of the ACR122U's CCID interface (acr122.cpp).
void putCcidDescriptor(std::vector<std::uint8_t> &out);

}  // namespace rfemu::usb::fields

#endif  // RFEMU_USBFIELDS_H
