#include "budget.h"

namespace rfdll {
namespace {

using std::chrono::milliseconds;

// What a call keeps of its bound after its waits: a bridge that is late is
// killed and reaped within it.
constexpr milliseconds kStopping{10};
// What auto_open keeps of its bound after its waits: stopping a late bridge,
// and letting the probe's other lines and the connections it asked over go.
constexpr milliseconds kLettingGo{50};

}  // namespace

milliseconds callBound(int timeoutMs) { return milliseconds(timeoutMs) + milliseconds(50); }

milliseconds openBound(int timeoutMs) { return 2 * callBound(timeoutMs) + milliseconds(100); }

Budget Budget::call(int timeoutMs, Clock::time_point start)
{
    return {timeoutMs, start, start + milliseconds(timeoutMs), start + callBound(timeoutMs) - kStopping};
}

Budget Budget::open(int timeoutMs, Clock::time_point start)
{
    return {timeoutMs, start, start + milliseconds(timeoutMs), start + openBound(timeoutMs) - kLettingGo};
}

Clock::time_point Budget::reopenBy() const { return end - (callBound(timeoutMs) - kStopping); }

}  // namespace rfdll
