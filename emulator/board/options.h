// The simulated board's command line, and how the program ends when it
// cannot go on: 2 for a bad command line, 1 when it cannot start.
#ifndef RFBOARD_OPTIONS_H
#define RFBOARD_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#ifndef RFBOARD_FIRMWARE
#define RFBOARD_FIRMWARE "rfreader.elf"
#endif

namespace rfboard {

struct Options {
    std::string firmware = RFBOARD_FIRMWARE;
    std::string link;
    std::vector<std::uint8_t> card;
    bool chip = true;
};

// The options, or the end of the program: --help and --version print and
// exit, a bad command line says what is wrong and exits with 2.
Options parse(int argc, char **argv);

[[noreturn]] void badCommandLine(const std::string &problem = {});
[[noreturn]] void cannotStart(const std::string &what);

}  // namespace rfboard

#endif  // RFBOARD_OPTIONS_H
