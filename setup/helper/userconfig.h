// The user's configuration file of the reader library, as the helper
// changes it: one key set or removed, every other line kept as it was.
#ifndef PORTSETUP_USERCONFIG_H
#define PORTSETUP_USERCONFIG_H

#include <optional>
#include <string>

namespace portsetup {

// Sets key to value in the file at path (made, with its folders, when it is
// not there), or removes key's lines when there is no value. The file is
// replaced in one step. False, with the reason in why, for a value with a
// line end in it or a file the library would not read (another user's, a
// link, ...).
bool setUserSetting(const std::string &path, const std::string &key, const std::optional<std::string> &value,
                    std::string &why);

// The value of key in that file, if it has one.
std::optional<std::string> userSetting(const std::string &path, const std::string &key);

}  // namespace portsetup

#endif  // PORTSETUP_USERCONFIG_H
