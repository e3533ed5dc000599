// What the window says of the configuration files: each line left out and
// each file not read, with why and what to do about it, and the commands
// that do it where a command can.
#ifndef PORTSETUP_CONFIGWORDS_H
#define PORTSETUP_CONFIGWORDS_H

#include "settings.h"

#include <string>
#include <vector>

namespace portsetup {

struct ConfigNotes {
    std::vector<std::string> lines;     // one a line left out or a file not read, printable
    std::vector<std::string> commands;  // to run in a terminal, as the user
};

// The notes for these files as read and the settings made of them.
ConfigNotes configNotes(const std::vector<rfdll::SettingsFile> &files, const rfdll::Settings &settings);

}  // namespace portsetup

#endif  // PORTSETUP_CONFIGWORDS_H
