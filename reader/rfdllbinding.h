// The program's binding to the reader library (the module rfdll): the
// reader handle, and the one way the program calls into the library.
//
// The library's own interface is rfdll.h (readerlib/include); this module
// adds what only the program has.
#ifndef RFDLLBINDING_H
#define RFDLLBINDING_H

#include "rfdll.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

#ifdef _WIN32
#include <exception>
#include <tuple>
#endif

// The process's one reader handle: -1 until the first connect, then the last
// result of auto_open, and 0 once the connection has been closed. Greater
// than zero means a connection is open.
extern int32_t readerHandle;

namespace reader {

// A fault inside the reader library that reached the program as a structured
// exception (Windows): an access violation, RaiseException, a C++ exception
// of another compiler or an exception of another language's runtime. what()
// is the text for the error box (see libraryfault.h).
class LibraryFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
// How many calls into the library are under way, in all threads.
extern std::atomic<int> callsUnderway;
struct CallUnderway {
    CallUnderway() { ++callsUnderway; }
    ~CallUnderway() { --callsUnderway; }
    CallUnderway(const CallUnderway &) = delete;
    CallUnderway &operator=(const CallUnderway &) = delete;
};

// Runs call(context) under the structured exception guard of
// libraryguard_win.cpp. A structured exception raised during it, and not
// handled inside the library, ends the call there and comes out as a
// LibraryFault that names the call (name) and the library (the module that
// holds entry).
void guardedCall(const char *name, const void *entry, void (*call)(void *) noexcept, void *context);
}  // namespace detail

// Calls fn, one of the library's five functions, and hands back its result.
// Whatever the call throws or raises comes out as a C++ exception from here,
// with nothing of the program's state changed by it: a C++ exception of our
// own compiler as it was thrown, a structured exception as LibraryFault.
template <class... Params, class... Args>
std::int32_t callLibrary(const char *name, std::int32_t(RFDLL_CALL *fn)(Params...), Args... args)
{
    const detail::CallUnderway underway;
#ifdef _WIN32
    // No C++ exception crosses the guard: the call stores what it caught,
    // and it is thrown again here, outside the guard.
    struct Call {
        std::int32_t(RFDLL_CALL *fn)(Params...);
        std::tuple<Params...> args;
        std::int32_t result;
        std::exception_ptr thrown;
    } call{fn, {args...}, 0, nullptr};
    detail::guardedCall(
        name, reinterpret_cast<const void *>(fn),
        [](void *context) noexcept {
            auto &c = *static_cast<Call *>(context);
            try {
                c.result = std::apply(c.fn, c.args);
            } catch (...) {
                c.thrown = std::current_exception();
            }
        },
        &call);
    if (call.thrown)
        std::rethrow_exception(call.thrown);
    return call.result;
#else
    (void)name;
    return fn(args...);
#endif
}

}  // namespace reader

#endif  // RFDLLBINDING_H
