// Windows: the environment only, as the reader's own DLL knows no files.
#include "settings.h"

namespace rfdll {

const char kPortListSeparator = ';';

std::vector<std::string> settingsFiles() { return {}; }

std::string userSettingsFile() { return {}; }

SettingsFile readSettingsFile(const std::string &path) { return {path, std::nullopt, {}}; }

}  // namespace rfdll
