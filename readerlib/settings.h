// The library's settings, read in this one place: the environment
// (RFDLL_PORTS, RFDLL_TIMEOUT_MS, RFDLL_TRACE) over the user's configuration
// file over the system's (see settingsFiles()). Each file holds "key = value"
// lines (ports, timeout_ms, trace) and "#" comment lines. A line or a value
// that makes no sense is left out and said in problems; a file that another
// user may write, or that is no regular file, is not read at all. Nothing
// here ever stops a connect.
#ifndef RFDLL_SETTINGS_H
#define RFDLL_SETTINGS_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rfdll {

inline constexpr int kDefaultTimeoutMs = 200;
inline constexpr int kMaxTimeoutMs = 60000;

// What separates the entries of a list of ports (RFDLL_PORTS, ports in a
// file): the platform's list separator, ':' on POSIX systems and ';' on
// Windows.
extern const char kPortListSeparator;

// The entries of such a list, empty ones dropped.
std::vector<std::string> splitPortList(std::string_view list, char separator);

struct Settings {
    // The ports to try, when some are listed (otherwise every port of the
    // system); from is where the value came from ("RFDLL_PORTS", a file).
    std::optional<std::vector<std::string>> ports;
    std::string portsFrom;
    int timeoutMs = kDefaultTimeoutMs;
    std::string timeoutFrom;  // empty for the default
    // Where the trace goes: empty for nowhere, "1" for standard error
    // (RFDLL_TRACE only), otherwise a file to append to.
    std::string trace;
    std::string traceFrom;
    // What was left out and why, one sentence each: "~/.config/rfreader/
    // rfdll.conf line 3: timeout_ms = 0 is not a whole number from 1 to 60000".
    std::vector<std::string> problems;
};

// A configuration file's text, or why it was not read (empty when it simply
// is not there).
struct SettingsFile {
    std::string path;
    std::optional<std::string> text;
    std::string ignored;
};

// The files read, lowest first: /etc/rfreader/rfdll.conf, then
// $XDG_CONFIG_HOME/rfreader/rfdll.conf ($HOME/.config when XDG_CONFIG_HOME
// is unset or not absolute). None on Windows.
std::vector<std::string> settingsFiles();

// The user's own file of settingsFiles() (the one the setup helper writes),
// or empty.
std::string userSettingsFile();

// Reads the file at path if it is fit to be trusted: a regular file (never
// a symbolic link, FIFO or device) of at most kMaxSettingsFile bytes, owned
// by root or this user and not writable by group or others, in folders that
// are the same all the way up (or sticky).
inline constexpr std::size_t kMaxSettingsFile = 64 * 1024;
SettingsFile readSettingsFile(const std::string &path);

using Environment = std::function<const char *(const char *name)>;

// The settings from these files (lowest first) and this environment.
Settings settingsFrom(const std::vector<SettingsFile> &files, const Environment &environment);

// The settings in force now, from the files and the process's environment:
// what auto_open takes.
Settings currentSettings();

// The same, with the files as currentSettings() last read them (read now if
// it never has): what every other call takes, so that it does not read two
// files each time.
Settings recentSettings();

}  // namespace rfdll

#endif  // RFDLL_SETTINGS_H
