// The configuration files on POSIX systems, read only when no other user
// could have written them.
#include "settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace rfdll {

const char kPortListSeparator = ':';

namespace {

constexpr char kSystemFile[] = "/etc/rfreader/rfdll.conf";
constexpr char kUserPart[] = "/rfreader/rfdll.conf";

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether gid is this user's own private group, as a system of user private
// groups gives every user (umask 002 then makes files 0664): the user's
// primary group, named as the user, with no other member listed.
bool privateGroup(gid_t gid)
{
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd *user = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &user) != 0 || !user || user->pw_gid != gid)
        return false;
    const std::string name = user->pw_name;
    std::vector<char> groupBuffer(65536);
    group gr{};
    group *g = nullptr;
    if (::getgrgid_r(gid, &gr, groupBuffer.data(), groupBuffer.size(), &g) != 0 || !g || name != g->gr_name)
        return false;
    for (char **member = g->gr_mem; member && *member; ++member)
        if (name != *member)
            return false;
    return true;
}

// Whether others than the owner (and root) may write what st describes.
bool othersMayWrite(const struct stat &st)
{
    if (st.st_mode & S_IWOTH)
        return true;
    return (st.st_mode & S_IWGRP) && !privateGroup(st.st_gid);
}

// Why the folder at dir (absolute, without links), or one above it, lets
// another user put a file of theirs in place of ours; empty when none does.
// A sticky folder (/tmp) lets nobody replace what is ours.
std::string folderProblem(std::string dir)
{
    while (true) {
        struct stat st {};
        if (::stat(dir.empty() ? "/" : dir.c_str(), &st) != 0)
            return "its folder " + dir + " cannot be looked at: " + std::strerror(errno);
        if (!trustedOwner(st.st_uid))
            return "its folder " + (dir.empty() ? "/" : dir) + " belongs to another user";
        if (othersMayWrite(st) && !(st.st_mode & S_ISVTX))
            return "its folder " + (dir.empty() ? "/" : dir) + " may be written by others";
        if (dir.empty())
            return {};
        dir.erase(dir.rfind('/'));
    }
}

std::string fileProblem(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (!trustedOwner(st.st_uid))
        return "it belongs to another user";
    if (othersMayWrite(st))
        return "it may be written by others";
    if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsFile)
        return "it is larger than " + std::to_string(kMaxSettingsFile / 1024) + " KiB";
    return {};
}

// All of fd, when it holds no more than limit bytes; otherwise why not.
std::optional<std::string> readAtMost(int fd, std::size_t limit, std::string &why)
{
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::string("it cannot be read: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) {
        why = "it is larger than " + std::to_string(limit / 1024) + " KiB";
        return std::nullopt;
    }
    text.resize(got);
    return text;
}

std::string absoluteVariable(const char *name)
{
    const char *value = std::getenv(name);
    return value && value[0] == '/' ? value : "";
}

}  // namespace

std::string userSettingsFile()
{
    if (std::string config = absoluteVariable("XDG_CONFIG_HOME"); !config.empty())
        return config + kUserPart;
    std::string home = absoluteVariable("HOME");
    if (home.empty())
        if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
            home = pw->pw_dir;
    return home.empty() ? std::string() : home + "/.config" + kUserPart;
}

std::vector<std::string> settingsFiles()
{
    std::vector<std::string> files{kSystemFile};
    if (std::string user = userSettingsFile(); !user.empty())
        files.push_back(std::move(user));
    return files;
}

SettingsFile readSettingsFile(const std::string &path)
{
    SettingsFile file{path, std::nullopt, {}};
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        file.ignored = "it is not the absolute path of a file";
        return file;
    }
    char real[PATH_MAX];
    if (!::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), real)) {
        if (errno != ENOENT && errno != ENOTDIR)
            file.ignored = std::string("its folder cannot be looked at: ") + std::strerror(errno);
        return file;
    }
    const std::string dir = std::string(real) == "/" ? "" : real;
    const std::string name = path.substr(slash + 1);
    const std::string inside = dir + "/" + name;
    // A look before it is opened: a FIFO would wait for a writer and a
    // device may act when opened (a serial port raises its modem lines).
    struct stat st {};
    if (::lstat(inside.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            file.ignored = std::string("it cannot be looked at: ") + std::strerror(errno);
        return file;
    }
    if (file.ignored = fileProblem(st); !file.ignored.empty())
        return file;
    if (file.ignored = folderProblem(dir); !file.ignored.empty())
        return file;
    const int fd = ::open(inside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        file.ignored = std::string("it cannot be opened: ") + std::strerror(errno);
        return file;
    }
    // What was opened is what counts: it may have been replaced since.
    if (::fstat(fd, &st) != 0 || !(file.ignored = fileProblem(st)).empty()) {
        if (file.ignored.empty())
            file.ignored = std::string("it cannot be looked at: ") + std::strerror(errno);
        ::close(fd);
        return file;
    }
    std::string why;
    std::optional<std::string> text = readAtMost(fd, kMaxSettingsFile, why);
    ::close(fd);
    if (!text)
        file.ignored = why;
    else
        file.text = std::move(text);
    return file;
}

}  // namespace rfdll
