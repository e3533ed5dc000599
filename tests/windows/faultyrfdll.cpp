// A reader library whose power-on command fails the way a faulty library
// might, for the tests of the window's error box under Wine. RFTEST_FAULT
// says how:
//   throw   a C++ exception of our own compiler (std::runtime_error)
//   access  a write through a null pointer (an access violation)
//   raise   RaiseException(0x0EEDFADE), as another language's runtime does
//   msvc    an MSVC C++ exception (code 0xE06D7363, with its parameters)
// The fault happens in turn_on, or in auto_open where RFTEST_FAULT_AT says
// auto_open (turn_on then succeeds). Everything else answers as a reader on
// the first port would; turn_off confirms only for the handle auto_open
// gave, 1.
#include "rfdll.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

bool is(const char *fault)
{
    const char *chosen = std::getenv("RFTEST_FAULT");
    return chosen && std::strcmp(chosen, fault) == 0;
}

bool faultsIn(const char *call)
{
    const char *at = std::getenv("RFTEST_FAULT_AT");
    return std::strcmp(at && *at ? at : "turn_on", call) == 0;
}

[[noreturn]] void fault()
{
    if (is("access")) {
        volatile int *volatile nowhere = nullptr;  // volatile: the write is kept, the null unknown
        *nowhere = 1;
    }
    if (is("raise"))
        RaiseException(0x0EEDFADE, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    if (is("msvc")) {
        // The magic number, the thrown object and its type's description
        // (and, on 64-bit Windows, the module they are relative to).
        static int thrown = 42;
        const ULONG_PTR parameters[] = {0x19930520, reinterpret_cast<ULONG_PTR>(&thrown), 0,
                                        reinterpret_cast<ULONG_PTR>(GetModuleHandleA("rfdll.dll"))};
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, sizeof(void *) == 8 ? 4 : 3, parameters);
    }
    throw std::runtime_error("reader library fault");
}

}  // namespace

extern "C" {

RFDLL_API int32_t RFDLL_CALL auto_open(int32_t *port)
{
    if (faultsIn("auto_open"))
        fault();
    *port = 0;
    return 1;
}
RFDLL_API int32_t RFDLL_CALL closecomm(int32_t) { return 0; }
RFDLL_API int32_t RFDLL_CALL turn_on(int32_t)
{
    if (faultsIn("turn_on"))
        fault();
    return 0;
}
RFDLL_API int32_t RFDLL_CALL turn_off(int32_t handle) { return handle == 1 ? 0 : -3; }
RFDLL_API int32_t RFDLL_CALL dv_beep(int32_t, int32_t) { return 0; }

}  // extern "C"
