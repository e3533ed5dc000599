// Whether two sets of a terminal's settings are the same: its modes, its
// speeds and its control characters.
#ifndef LINESETTINGS_H
#define LINESETTINGS_H

#include <algorithm>
#include <iterator>
#include <termios.h>

inline bool sameSettings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

#endif  // LINESETTINGS_H
