/*
 * Reads and rewrites "key = value" lines in a settings file loaded through readSettingsFile().
 * Both functions split the text into lines and read keys and values with blanks trimmed.
 * userSetting() returns the value on the last line whose key matches. setUserSetting() drops every
 * line with that key and keeps the rest as they were. It appends the new line, writes the result
 * to path + ".partial", and renames that over path.
 */
#include "userconfig.h"

#include "settings.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portsetup {
namespace {

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    // Cuts spaces, tabs and carriage returns from both ends, so "  a = b \r" becomes "a = b".
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The key of a "key = value" line, or empty for a comment or another line.
std::string_view keyOf(std::string_view line)
{
    line = trimmed(line);
    if (line.starts_with('#'))
        return {};
    const auto equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, equals));
}

std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // A final line without '\n' is kept, and a trailing '\n' adds no empty line: "a\n\nb"
        // gives {"a", "", "b"}, and "a\n" gives {"a"}.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

}  // namespace

std::optional<std::string> userSetting(const std::string &path, const std::string &key)
{
    const rfdll::SettingsFile file = rfdll::readSettingsFile(path);
    std::optional<std::string> value;
    if (file.text)
        for (const std::string_view line : linesOf(*file.text))
            if (keyOf(line) == key)
                value = std::string(trimmed(line.substr(line.find('=') + 1)));
    return value;
}

bool setUserSetting(const std::string &path, const std::string &key, const std::optional<std::string> &value,
                    std::string &why)
{
    // A line end would split the value across lines. Blanks around it would be trimmed when read
    // back, so the value read would differ from the one set.
    if (value && (value->find_first_of("\n\r") != std::string::npos || trimmed(*value) != *value || value->empty())) {
        why = "the value is empty, has a line end in it, or blanks around it";
        return false;
    }
    const rfdll::SettingsFile file = rfdll::readSettingsFile(path);
    if (!file.ignored.empty()) {
        why = path + " is left as it is: " + file.ignored;
        return false;
    }
    std::string text;
    if (file.text)
        for (const std::string_view line : linesOf(*file.text))
            if (keyOf(line) != key)
                text += std::string(line) + "\n";
    if (value)
        text += key + " = " + *value + "\n";

    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (!ec)
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
        if (ec) {
            why = "cannot make the folder " + folder.string() + ": " + ec.message();
            return false;
        }
    }
    const std::string partial = path + ".partial";
    ::unlink(partial.c_str());
    // A stale partial file is removed first so that O_EXCL can succeed. O_NOFOLLOW keeps a link
    // put at that name from being followed.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        why = "cannot create " + partial + ": " + std::strerror(errno);
        return false;
    }
    std::string_view rest = text;
    bool written = ::fchmod(fd, 0644) == 0;
    while (written && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin for ever.
        written = n > 0;
        if (written)
            rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // errno is saved before close() or rename() can change it, so the reason for a failed write
    // survives.
    const int writeErrno = errno;
    // The rename swaps the whole file in at once: a reader sees either the old text or the new.
    if (::close(fd) != 0 || !written || ::rename(partial.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(written ? errno : writeErrno);
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

}  // namespace portsetup
