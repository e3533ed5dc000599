// The start of a Qt program of this package (rwrf, the setup helper): its
// command line looked at before the toolkit is, GNU-style, and a display
// that cannot be opened said in one line instead of the toolkit's abort.
#ifndef PROGRAMSTART_H
#define PROGRAMSTART_H

#include <optional>
#include <string_view>
#include <vector>

namespace programstart {

struct Program {
    const char *name;   // as it names itself in its messages: "rwrf"
    const char *usage;  // what --help prints, after "Usage: "
    // The program's own options, each taking no value ("--report").
    std::vector<std::string_view> options;
    // Said after why the display could not be opened, or nothing.
    const char *withoutDisplay = nullptr;
};

// --help and --version print to standard output; an option that neither
// the program nor the toolkit takes (-platform, -display, -style, ...), or
// an argument where none is taken, gets one line on standard error and a
// hint to --help. Then the exit status is returned (0, or 2 for a bad
// command line, 1 when the output could not be written); nothing when the
// program goes on.
std::optional<int> checkCommandLine(int argc, char **argv, const Program &program);

// Around the application object's constructor: watchDisplay() before it
// (through its argc), displayOpened() after it. If the display cannot be
// opened, the process ends there with "NAME: cannot open the display
// (why)" and exit status 1; what the toolkit said meanwhile is passed on
// once it is open.
int &watchDisplay(int &argc, const Program &program);
void displayOpened();

}  // namespace programstart

#endif  // PROGRAMSTART_H
