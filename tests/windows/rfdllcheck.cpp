// Drives rfdll.dll once, for the fault tests under Wine: connects, gives
// the power-on command and a beep, closes, and prints each result with the
// time the command took.
#include "rfdll.h"

#include <windows.h>

#include <cstdio>

int main()
{
    int32_t port = -1;
    const int32_t handle = auto_open(&port);
    std::printf("open=%d port=%d\n", handle, port);
    if (handle <= 0)
        return 0;
    const ULONGLONG start = GetTickCount64();
    const int32_t on = turn_on(handle);
    std::printf("on=%d ms=%llu\n", on, GetTickCount64() - start);
    std::printf("beep=%d\n", dv_beep(handle, 1));
    const int32_t closed = closecomm(handle);
    std::printf("close=%d again=%d\n", closed, closecomm(handle));
    return 0;
}
