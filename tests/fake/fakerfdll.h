// A scripted stand-in for the reader library, for tests.
//
// It is built as a shared library with the real library's name, so a test
// program links it exactly where the program links the real one. Each call
// is recorded with its arguments; results come from a script, or from the
// defaults below when the script runs dry.
#ifndef FAKERFDLL_H
#define FAKERFDLL_H

#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32) && defined(FAKERFDLL_BUILDING)
#define FAKERFDLL_API __declspec(dllexport)
#elif defined(_WIN32)
#define FAKERFDLL_API __declspec(dllimport)
#else
#define FAKERFDLL_API
#endif

namespace fakerfdll {

enum class Fn { AutoOpen, CloseComm, TurnOn, TurnOff, Beep };

struct Call {
    Fn fn;
    std::int32_t handle = 0;  // the handle passed (unused for AutoOpen)
    std::int32_t arg = 0;     // AutoOpen: the port number's value on entry;
                              // Beep: the count; otherwise 0
    friend bool operator==(const Call &, const Call &) = default;
};

// For test failure messages (QtTest finds it by argument lookup and
// delete[]s the result).
FAKERFDLL_API char *toString(const std::vector<Call> &calls);

FAKERFDLL_API void reset();  // forget calls and script
FAKERFDLL_API const std::vector<Call> &calls();
FAKERFDLL_API int count(Fn fn);

// The next auto_open returns result and, when result > 0, writes port.
// With nothing scripted, auto_open returns 0 and writes nothing.
FAKERFDLL_API void scriptOpen(std::int32_t result, std::int32_t port = 0);
// The next turn_on / turn_off returns result (0 when nothing is scripted).
FAKERFDLL_API void scriptTurnOn(std::int32_t result);
FAKERFDLL_API void scriptTurnOff(std::int32_t result);
// The next call of fn throws std::runtime_error(message) after recording it.
FAKERFDLL_API void scriptThrow(Fn fn, std::string message);
// The next call of fn ends the process with exit(code) after recording it.
FAKERFDLL_API void scriptExit(Fn fn, int code);
#ifdef _WIN32
// The next call of fn raises a structured exception after recording it, as
// a library built with another compiler may: code 0xC0000005 by writing
// through a null pointer, any other code with RaiseException.
FAKERFDLL_API void scriptRaise(Fn fn, std::uint32_t code);
#endif

}  // namespace fakerfdll

#endif  // FAKERFDLL_H
