// The hang-up watch (hangwatch.h) on Windows: not kept. The system keeps a
// COM port's number for the adapter itself (by its serial, or the USB port
// it is in), not by which numbers are free, so a line still open when its
// adapter goes does not make it come back under another name; the next call
// finds it gone.
#include "hangwatch.h"

namespace rfdll {

bool watchHangUp(Line, std::function<HangUp()>) noexcept { return false; }
void forgetHangUp(Line) noexcept {}

}  // namespace rfdll
