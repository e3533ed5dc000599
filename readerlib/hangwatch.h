// Hang-ups of open lines noticed while no call is under way: an adapter
// unplugged between two calls. One thread per process waits in poll() on
// every watched line and on a wake-up descriptor that changes the set, with
// no timeout, so an idle process is never woken; when a line hangs up, its
// connection lets the dead node go at once, and the system can give the
// adapter its old name (ttyUSB0) when it is plugged in again.
//
// The thread never closes a line itself: the connection does, under its own
// lock, which the thread only tries to take (a call under way on that
// connection sees the hang-up for itself). And closeLine() first takes the
// line out of the set and waits until the thread has left the poll() that
// still has it, so that a descriptor number is never closed, and reused,
// under the thread's feet.
//
// In a child forked while lines were watched, the thread is not there: the
// parent's lines are the parent's to watch, and a line the child opens
// itself starts a thread of the child's own. At the process's end or the
// library's unload, the thread is stopped before the lines are let go.
#ifndef RFDLL_HANGWATCH_H
#define RFDLL_HANGWATCH_H

#include "serialline.h"

#include <functional>

namespace rfdll {

// What the one told of a hang-up made of it.
enum class HangUp {
    Handled,  // let go of the line, or found it was no longer its concern
    Busy,     // a call holds the connection: asked again a little later
};

// Tells onHangUp, on the watching thread, when line hangs up. Returns false
// where the line cannot be watched (no memory, no thread): it then goes on
// as before, and the next call on it finds the hang-up.
bool watchHangUp(Line line, std::function<HangUp()> onHangUp) noexcept;

// Stops watching line; on return, the thread no longer waits on it, and the
// line may be closed (or a few seconds have gone by without the thread, as
// when a program closed the thread's wake-up descriptor behind our back).
// Called by closeLine() for every line.
void forgetHangUp(Line line) noexcept;

}  // namespace rfdll

#endif  // RFDLL_HANGWATCH_H
