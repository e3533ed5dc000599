/*
 * Finds a process that holds a character device. It first looks for a lock on the device's node in
 * /proc/locks, then for a process whose controlling terminal is that device. The first match wins,
 * and its name and user come from its /proc entries.
 */
#include "holderseen.h"

#include "useraccess.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace portsetup {
namespace {

std::string firstLine(const std::string &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    // A missing or unreadable file gives an empty line; at most 256 bytes are kept.
    return line.substr(0, 256);
}

// The controlling terminal in /proc/PID/stat: the seventh field, after the
// name in parentheses (which may hold anything, spaces and ")" too).
std::optional<dev_t> controllingTerminal(const std::string &statLine)
{
    const auto close = statLine.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(statLine.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    unsigned long tty = 0;
    if (!(rest >> state >> ppid >> pgrp >> session >> tty) || tty == 0)
        return std::nullopt;
    // The major is taken from bits 8 up and the minor from the low byte joined with bits 20 up;
    // 0x8801 gives major 0x88 and minor 1.
    return makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00));
}

SeenHolder seen(long pid, const std::string &procDir)
{
    const std::string dir = procDir + "/" + std::to_string(pid);
    return SeenHolder{pid, firstLine(dir + "/comm"), userOfProcess(pid, procDir)};
}

}  // namespace

std::optional<uid_t> uidOfProcess(long pid, const std::string &procDir)
{
    struct stat st {};
    // The owner of /proc/PID is taken as the process's user; a process that has gone meanwhile
    // gives nothing.
    if (::stat((procDir + "/" + std::to_string(pid)).c_str(), &st) != 0)
        return std::nullopt;
    return st.st_uid;
}

std::string userOfProcess(long pid, const std::string &procDir)
{
    const std::optional<uid_t> uid = uidOfProcess(pid, procDir);
    return uid ? nameOfUser(*uid) : std::string();
}

std::optional<SeenHolder> holderSeenByAnyone(const std::string &path, const std::string &procDir)
{
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode))
        return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 812 00:05:345 0 EOF": the pid, then the
    // node's file system (hexadecimal) and inode.
    std::ifstream locks(procDir + "/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, where;
        long pid = 0;
        // A line whose second field is "->" is a request waiting on another process's lock, not a
        // holder.
        if (!(fields >> id >> kind >> mode) || kind == "->")
            continue;
        if (!(fields >> access >> pid >> where))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The lock names the file system that holds the node and the node's inode, so it is
        // matched against st_dev and st_ino, not against the device the node stands for.
        if (pid > 0 && std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 &&
            makedev(major, minor) == node.st_dev && inode == node.st_ino)
            return seen(pid, procDir);
    }
    std::error_code ec;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(procDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Here the comparison is with st_rdev, the device itself, because a controlling terminal
        // is given as a device number; only all-digit entries are processes.
        if (controllingTerminal(firstLine(entry.path().string() + "/stat")) == node.st_rdev)
            return seen(std::stol(name), procDir);
    }
    return std::nullopt;
}

}  // namespace portsetup
