// Names for the trace: result codes, commands and reply statuses.
#ifndef RFDLL_CODES_H
#define RFDLL_CODES_H

#include "frame.h"
#include "rfdll.h"

#include <cstdint>
#include <string>

namespace rfdll {

// Returns string literals, which stay valid for as long as the program runs.
inline const char *codeName(std::int32_t code)
{
    switch (code) {
    case RFDLL_OK:
        return "RFDLL_OK";
    case RFDLL_E_TIMEOUT:
        return "RFDLL_E_TIMEOUT";
    case RFDLL_E_IO:
        return "RFDLL_E_IO";
    case RFDLL_E_BAD_HANDLE:
        return "RFDLL_E_BAD_HANDLE";
    case RFDLL_E_REFUSED:
        return "RFDLL_E_REFUSED";
    case RFDLL_E_BAD_REPLY:
        return "RFDLL_E_BAD_REPLY";
    case RFDLL_E_NO_PORTS:
        return "RFDLL_E_NO_PORTS";
    case RFDLL_E_NO_READER:
        return "RFDLL_E_NO_READER";
    case RFDLL_E_BAD_ARGUMENT:
        return "RFDLL_E_BAD_ARGUMENT";
    case RFDLL_E_INTERNAL:
        return "RFDLL_E_INTERNAL";
    case RFDLL_E_NOT_SUPPORTED:
        return "RFDLL_E_NOT_SUPPORTED";
    }
    // Any value the switch does not list gets this same text.
    return "an unknown code";
}

// A command byte without a name comes back as its decimal value: 0x20 gives "command 32".
inline std::string commandName(std::uint8_t command)
{
    switch (command) {
    case rfproto::kIdentify:
        return "identify";
    case rfproto::kPowerOn:
        return "power on";
    case rfproto::kPowerOff:
        return "power off";
    case rfproto::kBeep:
        return "beep";
    case rfproto::kCard:
        return "card";
    }
    return "command " + std::to_string(command);
}

// A status without a name comes back the same way: 7 gives "status 7".
inline std::string statusName(std::uint8_t status)
{
    switch (status) {
    case rfproto::kOk:
        return "done";
    case rfproto::kRefused:
        return "refused";
    case rfproto::kUnknownCommand:
        return "unknown command";
    case rfproto::kBadArgument:
        return "bad argument";
    case rfproto::kNoCard:
        return "no card";
    }
    return "status " + std::to_string(status);
}

// What a failed call came to, for the trace: "failed, RFDLL_E_TIMEOUT: no
// reply within 200 ms".
inline std::string failure(std::int32_t code, int timeoutMs)
{
    // timeoutMs shows up only in the timeout text; a code with no text of its own points to
    // rfdll.h, so RFDLL_E_NO_PORTS gives "failed, RFDLL_E_NO_PORTS: see rfdll.h".
    std::string text = std::string("failed, ") + codeName(code) + ": ";
    switch (code) {
    case RFDLL_E_TIMEOUT:
        // With 200 the text reads "no reply within 200 ms"; the number is what the caller passes,
        // such as the time the reader had.
        return text + "no reply within " + std::to_string(timeoutMs) + " ms";
    case RFDLL_E_IO:
        return text + "the line hung up or failed; the reader has gone";
    case RFDLL_E_BAD_REPLY:
        return text + "no proper reply (noise, a corrupt or partial frame, or a frame that answers something else)";
    case RFDLL_E_BAD_HANDLE:
        return text + "the handle is not open";
    case RFDLL_E_REFUSED:
        return text + "the reader refused it";
    case RFDLL_E_NOT_SUPPORTED:
        return text + "not supported by this reader";
    default:
        return text + "see rfdll.h";
    }
}

}  // namespace rfdll

#endif  // RFDLL_CODES_H
