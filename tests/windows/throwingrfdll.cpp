// A reader library whose power-on command throws, as a faulty library might:
// for the test of the window's error box under Wine. Everything else answers
// as a reader on the first port would.
#include "rfdll.h"

#include <stdexcept>

extern "C" {

RFDLL_API int32_t RFDLL_CALL auto_open(int32_t *port)
{
    *port = 0;
    return 1;
}
RFDLL_API int32_t RFDLL_CALL closecomm(int32_t) { return 0; }
RFDLL_API int32_t RFDLL_CALL turn_on(int32_t) { throw std::runtime_error("reader library fault"); }
RFDLL_API int32_t RFDLL_CALL turn_off(int32_t) { return 0; }
RFDLL_API int32_t RFDLL_CALL dv_beep(int32_t, int32_t) { return 0; }

}  // extern "C"
