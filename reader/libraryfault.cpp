/*
 * Builds the error box's text for a kept structured exception. An access violation names the kind
 * of access and the address tried, from the record's first two parameters. Any other code shows
 * its name from kNames, or only its hex number. Both kinds then name where it was raised, and add
 * a last sentence naming the call and library when the raising module is not the library.
 */
#include "libraryfault.h"

#include <cstdio>

namespace reader {

namespace {

constexpr std::uint32_t kAccessViolation = 0xC0000005;

// The codes with a name of their own; any other shows as its number.
struct Named {
    std::uint32_t code;
    const char *name;
};
constexpr Named kNames[] = {
    {0xC0000094, "Integer division by zero"},
    {0xC0000095, "Integer overflow"},
    {0xC000008E, "Floating-point division by zero"},
    {0xC0000091, "Floating-point overflow"},
    {0xC0000090, "Invalid floating-point operation"},
    {0xC000008C, "Array bounds exceeded"},
    {0xC000001D, "Illegal instruction"},
    {0xC0000096, "Privileged instruction"},
    {0xC00000FD, "Stack overflow"},
    {0xC0000006, "In-page error"},
    {0x80000003, "Breakpoint"},
    {0xE06D7363, "MSVC C++ exception"},  // 0xE0000000 | "msc"
};

std::string hex(std::uintptr_t value, int digits)
{
    // Room for the widest uintmax_t in hex plus the terminator; digits is only a minimum width,
    // zero-padded, so hex(0x1234, 8) gives "00001234".
    char text[2 * sizeof(std::uintmax_t) + 1];
    std::snprintf(text, sizeof text, "%0*jX", digits, static_cast<std::uintmax_t>(value));
    return text;
}

std::string where(std::uintptr_t address, std::string_view module, int digits)
{
    std::string text = " at address " + hex(address, digits);
    if (!module.empty()) {
        text += " in module '";
        text += module;
        text += '\'';
    }
    return text;
}

}  // namespace

std::string describeFault(const FaultRecord &fault, std::string_view module, std::string_view call,
                          std::string_view library, int addressDigits)
{
    std::string text;
    if (fault.code == kAccessViolation) {
        text = "Access violation" + where(fault.address, module, addressDigits) + '.';
        // The first parameter tells what was tried, the second where.
        if (fault.parameterCount >= 2) {
            // Parameter 0 is 1 for a write and 8 for execution; any other value is shown as a
            // read.
            const char *what = fault.parameters[0] == 1 ? "Write" : fault.parameters[0] == 8 ? "Execution" : "Read";
            text += ' ';
            text += what;
            text += " of address " + hex(fault.parameters[1], addressDigits) + '.';
        }
    } else {
        const std::string code = hex(fault.code, 8);
        text = "Exception " + code;
        // Every entry is compared and a match overwrites the text, so an unlisted code keeps the
        // bare "Exception" form.
        for (const Named &n : kNames)
            if (n.code == fault.code)
                text = std::string(n.name) + " (" + code + ')';
        text += where(fault.address, module, addressDigits) + '.';
    }
    // An exact string comparison: an empty module, where no module holds the address, never equals
    // the library, so the sentence is added.
    if (module != library) {
        text += " Raised during ";
        text += call;
        text += " of '";
        text += library;
        text += "'.";
    }
    return text;
}

}  // namespace reader
