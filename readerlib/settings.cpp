/*
 * Turns the configuration files' texts and the environment into one Settings value. takeFile walks
 * a file line by line, skipping blank and "#" lines, and gives each other line to takeLine, which
 * sets a field with where it came from or returns why the line is left out. settingsFrom applies
 * the files lowest first, so a later file overwrites an earlier one, then lets the environment
 * variables override them all. currentSettings rereads the files and keeps a copy under
 * gFilesLock, and recentSettings reuses that copy.
 */
#include "settings.h"

#include "printable.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace rfdll {
namespace {

constexpr std::string_view kBlank = " \t\r";

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos)
        return {};
    // first was found, so find_last_not_of cannot be npos here: "  a b \r" gives first 2, last 4,
    // and substr(2, 3) is "a b".
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// A value or a name from outside, as it can go into a sentence of the trace
// or of the setup helper's window: what would not show written out, cut
// when it is long.
std::string quoted(std::string_view text)
{
    constexpr std::size_t kShown = 80;
    std::string out = "\"";
    out.append(printable(text.substr(0, kShown)));
    if (text.size() > kShown)
        out += "…";
    out += '"';
    return out;
}

std::optional<int> timeoutValue(std::string_view text)
{
    // At most five digits keeps value at or below 99999, well inside an int, before the range
    // check; "00200" is accepted as 200.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kMaxTimeoutMs)
        return std::nullopt;
    return value;
}

const std::string kTimeoutRule = "is not a whole number of milliseconds from 1 to " + std::to_string(kMaxTimeoutMs);

// One "key = value" line of a file; where it makes no sense, why.
std::string takeLine(Settings &s, const std::string &where, std::string_view line)
{
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return "not a \"key = value\" line";
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "ports") {
        // Empty entries are dropped, so a value of only separators lists nothing and the line is
        // refused, unlike an empty RFDLL_PORTS.
        std::vector<std::string> ports = splitPortList(value, kPortListSeparator);
        if (ports.empty())
            return "ports lists no port (leave the line out to try every port)";
        s.ports = std::move(ports);
        s.portsFrom = where;
    } else if (key == "timeout_ms") {
        const std::optional<int> ms = timeoutValue(value);
        if (!ms)
            return "timeout_ms = " + quoted(value) + " " + kTimeoutRule;
        s.timeoutMs = *ms;
        s.timeoutFrom = where;
    } else if (key == "trace") {
        // Only the leading '/' is checked; the file need not exist yet.
        if (!value.starts_with('/'))
            return "trace = " + quoted(value) + " is not an absolute path of a file";
        s.trace = value;
        s.traceFrom = where;
    } else {
        return "unknown key " + quoted(key) + " (known: ports, timeout_ms, trace)";
    }
    return {};
}

void takeFile(Settings &s, const SettingsFile &file)
{
    if (!file.ignored.empty()) {
        s.problems.push_back(file.path + " is not read: " + file.ignored);
        return;
    }
    if (!file.text)
        return;
    std::string_view rest = *file.text;
    // A byte order mark, which some editors put before the first line, is
    // not part of its key.
    if (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    // number counts every line, skipped ones too, so each problem names the file's own line.
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const auto end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        // A last line without '\n' has end npos: substr took all of rest, and the empty rest ends
        // the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.starts_with('#'))
            continue;
        const std::string where = file.path + " line " + std::to_string(number);
        // A line holding a NUL byte is refused before takeLine looks at it.
        std::string why = line.find('\0') != std::string_view::npos ? "it holds a NUL byte" : takeLine(s, where, line);
        if (!why.empty())
            s.problems.push_back(where + " is left out: " + why);
    }
}

}  // namespace

std::vector<std::string> splitPortList(std::string_view list, char separator)
{
    std::vector<std::string> ports;
    // With ':' as separator, "a::b:" gives "a" and "b"; after the trailing separator the list is
    // empty and the loop stops.
    while (!list.empty()) {
        const auto end = list.find(separator);
        const auto entry = list.substr(0, end);
        if (!entry.empty())
            ports.emplace_back(entry);
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return ports;
}

Settings settingsFrom(const std::vector<SettingsFile> &files, const Environment &environment)
{
    Settings s;
    for (const SettingsFile &file : files)
        takeFile(s, file);
    // A null result means the variable is unset, which leaves any file's ports in force.
    if (const char *list = environment("RFDLL_PORTS")) {
        // Set, even to nothing, it is the list: an empty one lists none.
        s.ports = splitPortList(list, kPortListSeparator);
        s.portsFrom = "RFDLL_PORTS";
    }
    if (const char *text = environment("RFDLL_TIMEOUT_MS")) {
        if (const std::optional<int> ms = timeoutValue(text)) {
            s.timeoutMs = *ms;
            s.timeoutFrom = "RFDLL_TIMEOUT_MS";
        } else {
            s.problems.push_back("RFDLL_TIMEOUT_MS=" + quoted(text) + " is left out: it " + kTimeoutRule);
        }
    }
    if (const char *value = environment("RFDLL_TRACE")) {
        // Set, it decides: "" and "0" leave the trace off whatever a file says.
        const std::string_view v = value;
        // Any other value, "1" included, is kept as written; the header gives "1" its meaning.
        s.trace = v.empty() || v == "0" ? std::string() : std::string(v);
        s.traceFrom = "RFDLL_TRACE";
    }
    return s;
}

namespace {

std::mutex gFilesLock;
std::optional<std::vector<SettingsFile>> gFiles;  // as currentSettings() last read them

const char *environment(const char *name) { return std::getenv(name); }

}  // namespace

Settings currentSettings()
{
    std::vector<SettingsFile> files;
    for (const std::string &path : settingsFiles())
        files.push_back(readSettingsFile(path));
    {
        const std::lock_guard lock(gFilesLock);
        // The files are read before the lock is taken, so the lock is only held for this copy.
        gFiles = files;
    }
    return settingsFrom(files, environment);
}

Settings recentSettings()
{
    {
        const std::lock_guard lock(gFilesLock);
        // The environment is still read anew on each call; only the files come from the copy.
        if (gFiles)
            return settingsFrom(*gFiles, environment);
    }
    // The lock is released before this call because currentSettings takes the same non-recursive
    // mutex.
    return currentSettings();
}

}  // namespace rfdll
