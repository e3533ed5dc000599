// Text from outside (a listed path, the name another process gave itself, a
// device's USB strings) as it can be shown on one line of a trace or of a
// window.
#ifndef RFDLL_PRINTABLE_H
#define RFDLL_PRINTABLE_H

#include <string>
#include <string_view>

namespace rfdll {

// Valid UTF-8 stays, but every byte of what is not, and of the control
// characters (C0, DEL, C1: a line end would start a made-up line, an escape
// sequence would act on the terminal that shows it), the characters that
// turn the direction of the text around, and those that show as nothing
// (zero-width spaces and joiners, the byte order mark), is written out as
// \xHH.
std::string printable(std::string_view text);

}  // namespace rfdll

#endif  // RFDLL_PRINTABLE_H
