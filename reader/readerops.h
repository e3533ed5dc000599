// The reader operations behind the main window's buttons.
//
// Each operation talks to the reader through the reader library, keeps
// readerHandle up to date, and hands back what the window has to show.
// None of them throws on its own, opens a dialog or logs anything. What a
// library call throws (or, on Windows, raises: see rfdllbinding.h) ends the
// operation there, with readerHandle as the call found it.
#ifndef READEROPS_H
#define READEROPS_H

#include <cstdint>
#include <optional>
#include <string>

namespace reader {

// What happens to the three device buttons (Power ON, Power OFF, Beeper).
enum class DeviceButtons { Unchanged, Enable, Disable };

struct Outcome {
    std::optional<std::string> status;  // new text for the status label, if any
    DeviceButtons buttons = DeviceButtons::Unchanged;

    friend bool operator==(const Outcome &, const Outcome &) = default;
};

// Upper-case hexadecimal of port + 1, no leading zeros; a sum below zero
// shows as the eight digits of its 32-bit two's complement.
std::string portDigits(std::int32_t port);

Outcome connect();     // "Connet Reader"
Outcome powerOn();     // "Power ON"
Outcome powerOff();    // "Power OFF"
Outcome beep();        // "Beeper"
Outcome disconnect();  // "Disconnect Reader"
void release();        // the main window is closing

// Has release() run when the process ends through exit() (the toolkit's
// own, when its display has gone), unless that exit came from inside a call
// into the library: a library in the middle of a call is not called again.
// Call it once the library has loaded (its objects are destroyed after).
void releaseAtExit();

}  // namespace reader

#endif  // READEROPS_H
