// The reader library's interface: five C functions and their result codes.
// librfdll.so (rfdll.dll on Windows) is any library that exports these five
// functions with these argument and result types; this header is all that
// another build of the library needs, and the program depends on nothing
// else of it.
//
// A program links the library by name when it loads; whichever library of
// that name the dynamic loader finds first is the one used, so one build
// can stand in for another without rebuilding the program.
//
// All values cross the boundary as signed 32-bit integers. On Windows the
// functions use the __stdcall convention with undecorated names.
#ifndef RFDLL_H
#define RFDLL_H

#include <stdint.h>

#if defined(_WIN32)
#define RFDLL_CALL __stdcall
#if defined(RFDLL_BUILDING)
#define RFDLL_API __declspec(dllexport)
#else
#define RFDLL_API __declspec(dllimport)
#endif
#else
#define RFDLL_CALL
#if defined(RFDLL_BUILDING)
#define RFDLL_API __attribute__((visibility("default")))
#else
#define RFDLL_API
#endif
#endif

// Result codes of this project's reader library (librfdll.so). The program
// looks at none of them beyond "0 is success" and "a handle is > 0"; another
// build of the library may use other values.
#define RFDLL_OK 0
#define RFDLL_E_TIMEOUT (-1)        /* the reader sent no reply in time */
#define RFDLL_E_IO (-2)             /* I/O error on the line, or the reader has gone */
#define RFDLL_E_BAD_HANDLE (-3)     /* the handle is not an open connection */
#define RFDLL_E_REFUSED (-4)        /* the reader replied that it refuses the command */
#define RFDLL_E_BAD_REPLY (-5)      /* garbled, corrupt or mismatched reply */
#define RFDLL_E_NO_PORTS (-6)       /* auto_open: no serial port to try */
#define RFDLL_E_NO_READER (-7)      /* auto_open: no port had a reader that answered */
#define RFDLL_E_BAD_ARGUMENT (-8)   /* a null pointer, or a count out of range */
#define RFDLL_E_INTERNAL (-9)       /* out of memory, or another fault of the library's own */
#define RFDLL_E_NOT_SUPPORTED (-10) /* not supported by this reader (an NFC reader's beeper) */

#ifdef __cplusplus
extern "C" {
#endif

// Finds a reader on one of the serial ports and opens a connection to it.
//   port: out; set to the zero-based number of the port the reader was found
//         on. Written only when the result is greater than zero.
// Returns a handle greater than zero on success; zero or a negative code
// when no reader could be opened.
RFDLL_API int32_t RFDLL_CALL auto_open(int32_t *port);

// Closes the connection behind handle. Safe on any value, open or not.
// Returns 0, or a negative code when handle was not open.
RFDLL_API int32_t RFDLL_CALL closecomm(int32_t handle);

// Gives the reader its power-on command.
// Returns 0 when the reader confirmed it; any other value is a failure.
RFDLL_API int32_t RFDLL_CALL turn_on(int32_t handle);

// Gives the reader its power-off command.
// Returns 0 when the reader confirmed it; any other value is a failure.
RFDLL_API int32_t RFDLL_CALL turn_off(int32_t handle);

// Sounds the reader's beeper count times (1 to 255); the program always
// passes 1.
// Returns 0 when the reader confirmed it; any other value is a failure.
RFDLL_API int32_t RFDLL_CALL dv_beep(int32_t handle, int32_t count);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // RFDLL_H
