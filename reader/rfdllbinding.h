// The program's binding to the reader library (the module rfdll): the
// reader handle, and the one way the program calls into the library.
//
// The library's own interface is rfdll.h (readerlib/include); this module
// adds what only the program has.
#ifndef RFDLLBINDING_H
#define RFDLLBINDING_H

#include "rfdll.h"

#include <cstdint>

// The process's one reader handle: -1 until the first connect, then the last
// result of auto_open, and 0 once the connection has been closed. Greater
// than zero means a connection is open.
extern int32_t readerHandle;

namespace reader {

// Calls fn, one of the library's five functions, and hands back its result.
template <class... Params, class... Args>
std::int32_t callLibrary(const char *name, std::int32_t(RFDLL_CALL *fn)(Params...), Args... args)
{
    (void)name;
    return fn(args...);
}

}  // namespace reader

#endif  // RFDLLBINDING_H
