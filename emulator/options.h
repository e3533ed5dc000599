// The virtual reader's command line.
#ifndef RFEMU_OPTIONS_H
#define RFEMU_OPTIONS_H

#include "device.h"

namespace rfemu {

// The options, or the end of the program: --help and --version print and
// exit, a bad command line says what is wrong and exits with 2.
Options parse(int argc, char **argv);

}  // namespace rfemu

#endif  // RFEMU_OPTIONS_H
