// The survey, the configuration in force and the trace's last lines, as
// text for support: what "Save report…" saves and --report prints.
#ifndef PORTSETUP_SUPPORTREPORT_H
#define PORTSETUP_SUPPORTREPORT_H

#include "portsurvey.h"
#include "settings.h"

#include <string>
#include <vector>

namespace portsetup {

struct ReportInput {
    std::vector<Port> ports;
    rfdll::Settings settings;                // in force
    std::vector<rfdll::SettingsFile> files;  // the configuration files, as read
    std::string listSource;                  // which ports were tried, in words
    std::string usbNote;                     // how the USB NFC readers were found
};
std::string report(const ReportInput &input, const Context &context);

// The report of these ports, with the configuration in force now and how
// the USB NFC readers were found.
ReportInput gatherReport(std::vector<Port> ports, std::string listSource);

// Which ports the library tries, in words, for these settings.
std::string listSource(const rfdll::Settings &settings);

// The last lines of the file at path (at most lines of them, from its last
// 64 KiB), printable; empty when it cannot be read as a regular file.
std::string lastLines(const std::string &path, std::size_t lines);

}  // namespace portsetup

#endif  // PORTSETUP_SUPPORTREPORT_H
