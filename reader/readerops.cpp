/*
 * Carries out the window's buttons on the shared readerHandle, each through callLibrary, turning
 * the library's result into status text and a button change. Power on and off beep after their
 * call and ignore the beep's result. Disconnect and release close only an open handle, then set it
 * to 0.
 */
#include "readerops.h"

#include "rfdllbinding.h"

#include <cstdio>
#include <cstdlib>

namespace reader {

namespace {

constexpr std::int32_t kBeepCount = 1;

bool isOpen(std::int32_t handle) { return handle > 0; }

}  // namespace

std::string portDigits(std::int32_t port)
{
    // Unsigned arithmetic: wraps the way the 32-bit sum does, without UB.
    const auto number = static_cast<std::uint32_t>(port) + 1u;
    // Eight hex digits cover any 32-bit value, plus the terminator; port -1 wraps to 0 and shows
    // "0", port -2 to FFFFFFFF.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(number));
    return digits;
}

Outcome connect()
{
    std::int32_t portIndex = 0;
    // auto_open fills in portIndex; its result is stored as the handle whether or not the open
    // succeeded, so a failure leaves a non-positive handle.
    readerHandle = callLibrary("auto_open", auto_open, &portIndex);
    if (isOpen(readerHandle))
        return {"Open com" + portDigits(portIndex) + " OK", DeviceButtons::Enable};
    return {"Open COMx error", DeviceButtons::Unchanged};
}

Outcome powerOn()
{
    const std::int32_t result = callLibrary("turn_on", turn_on, readerHandle);
    Outcome outcome{result == 0 ? " Power ON OK " : " Power ON error ", DeviceButtons::Unchanged};
    callLibrary("dv_beep", dv_beep, readerHandle, kBeepCount);
    return outcome;
}

Outcome powerOff()
{
    const std::int32_t result = callLibrary("turn_off", turn_off, readerHandle);
    Outcome outcome{result == 0 ? " Power OFF OK " : " Power OFF error ", DeviceButtons::Unchanged};
    callLibrary("dv_beep", dv_beep, readerHandle, kBeepCount);
    return outcome;
}

Outcome beep()
{
    callLibrary("dv_beep", dv_beep, readerHandle, kBeepCount);
    return {};
}

Outcome disconnect()
{
    if (isOpen(readerHandle))
        callLibrary("closecomm", closecomm, readerHandle);
    readerHandle = 0;
    return {std::nullopt, DeviceButtons::Disable};
}

void releaseAtExit()
{
    // A function-local static, so repeated calls register the handler with atexit only once.
    static const bool registered = std::atexit([] {
                                       // Skipped while a library call is under way, so the library
                                       // is not entered again from inside itself.
                                       if (detail::callsUnderway == 0)
                                           try {
                                               release();
                                           } catch (...) {  // nobody is left to tell
                                           }
                                   }) == 0;
    (void)registered;
}

void release()
{
    if (isOpen(readerHandle))
        callLibrary("closecomm", closecomm, readerHandle);
    readerHandle = 0;
}

}  // namespace reader
