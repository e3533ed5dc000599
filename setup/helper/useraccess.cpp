#include "useraccess.h"

#include "udevrule.h"
#include "usbnfcblock.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace portsetup {
namespace {

std::string lsMode(mode_t mode)
{
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
    const char *letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

std::string nameOfGroup(gid_t gid)
{
    if (const group *gr = ::getgrgid(gid))
        return gr->gr_name;
    return std::to_string(gid);
}

// The first line of the tty's "dev" under sysClassTty ("188:0"), if it is
// a file (never a FIFO that would wait for a writer).
std::optional<std::string> ttyNumber(const std::string &sysClassTty, const std::string &name)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dev = fs::path(sysClassTty) / name / "dev";
    if (name.empty() || name == "." || name == ".." || !fs::is_regular_file(dev, ec))
        return std::nullopt;
    std::ifstream in(dev);
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    return line;
}

std::string numberText(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

// The tty under sysClassTty, by the path's own name or that of the node it
// links to, whose "dev" is rdev; empty when there is none.
std::string ttyWithNumber(const std::string &path, const std::string &sysClassTty, dev_t rdev)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string names[] = {fs::path(path).filename().string(), fs::canonical(path, ec).filename().string()};
    for (const std::string &name : names)
        if (ttyNumber(sysClassTty, name) == numberText(rdev))
            return name;
    return {};
}

}  // namespace

std::string nameOfUser(uid_t uid)
{
    if (const passwd *pw = ::getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

// The tty's name in sysfs: the path's own name (ttyUSB0), or that of the
// device it links to (/dev/serial/by-id/... -> ttyUSB0). A name whose tty
// has another device number than the node at path is not its name (a link
// called ttyUSB0 elsewhere, to another device).
std::optional<rfdll::UsbIdentity> usbOf(const std::string &path, const std::string &sysClassTty)
{
    namespace fs = std::filesystem;
    struct stat st {};
    const bool node = ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    const auto mayBe = [&](const std::string &name) {
        const std::optional<std::string> number = ttyNumber(sysClassTty, name);
        return !node || !number || *number == numberText(st.st_rdev);
    };
    const std::string name = fs::path(path).filename().string();
    if (mayBe(name))
        if (auto usb = rfdll::usbIdentity(sysClassTty, name))
            return usb;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !mayBe(real.filename().string()))
        return std::nullopt;
    return rfdll::usbIdentity(sysClassTty, real.filename().string());
}

std::optional<Access> accessOf(const std::string &path, const std::string &user, const std::string &sysClassTty)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    Access a;
    a.owner = nameOfUser(st.st_uid);
    a.group = nameOfGroup(st.st_gid);
    a.gid = st.st_gid;
    a.mode = lsMode(st.st_mode);
    a.groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    a.inGroupNow = rfdll::processHasGroup(st.st_gid);
    a.inGroupAtLogin = rfdll::userHasGroupAtLogin(user, st.st_gid);
    if (S_ISCHR(st.st_mode))
        a.tty = ttyWithNumber(path, sysClassTty, st.st_rdev);
    if (const group *gr = ::getgrnam(kPortGroup)) {
        a.inRuleGroupNow = rfdll::processHasGroup(gr->gr_gid);
        a.inRuleGroupAtLogin = rfdll::userHasGroupAtLogin(user, gr->gr_gid);
    }
    return a;
}

}  // namespace portsetup
