// The library's settings: the environment over the user's file over the
// system's, key by key; what makes no sense is left out with the reason; a
// file that is not to be trusted is not read at all.
#include "ports.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using rfdll::Settings;
using rfdll::SettingsFile;

struct Case {
    const char *name;
    const char *system;  // the files' texts; nullptr: not there
    const char *user;
    std::map<std::string, std::string> env;
    std::vector<std::string> ports;  // empty: none listed
    int timeoutMs;
    std::string trace;
    std::vector<std::string> problems;  // each a part of one problem, in order
};

const Case kCases[] = {
    {"nothing anywhere", nullptr, nullptr, {}, {}, 200, "", {}},
    {"the system's file",
     "ports = /dev/ttyS1:/dev/ttyS0\ntimeout_ms = 500\ntrace = /var/tmp/t\n",
     nullptr,
     {},
     {"/dev/ttyS1", "/dev/ttyS0"},
     500,
     "/var/tmp/t",
     {}},
    {"the user's file over the system's, key by key",
     "ports = /dev/ttyS1\ntimeout_ms = 500\n",
     "# mine\n  timeout_ms=300  \n\n",
     {},
     {"/dev/ttyS1"},
     300,
     "",
     {}},
    {"the environment over both",
     "ports = /dev/ttyS1\ntrace = /var/tmp/s\n",
     "ports = /dev/ttyUSB3\ntimeout_ms = 300\n",
     {{"RFDLL_PORTS", "/dev/ttyACM0"}, {"RFDLL_TIMEOUT_MS", "900"}, {"RFDLL_TRACE", "1"}},
     {"/dev/ttyACM0"},
     900,
     "1",
     {}},
    {"RFDLL_TRACE=0 leaves off a file's trace",
     nullptr,
     "trace = /var/tmp/u\n",
     {{"RFDLL_TRACE", "0"}},
     {},
     200,
     "",
     {}},
    {"a later line over an earlier one; CR LF lines; empty port entries dropped",
     nullptr,
     "timeout_ms = 300\r\ntimeout_ms = 400\r\nports = ::/dev/ttyUSB0::\r\n",
     {},
     {"/dev/ttyUSB0"},
     400,
     "",
     {}},
    {"bad lines are left out, the good ones kept",
     "timeout_ms = 500\n",
     "speed = 9600\nports\ntimeout_ms = 0\ntimeout_ms = 60001\ntimeout_ms = 2s\ntimeout_ms = -5\ntrace = "
     "relative.log\nports =\n= 3\nports = /dev/ttyUSB1\n",
     {},
     {"/dev/ttyUSB1"},
     500,
     "",
     {"line 1 is left out: unknown key \"speed\"", "line 2 is left out: not a \"key = value\" line",
      "line 3 is left out: timeout_ms = \"0\" is not", "line 4 is left out: timeout_ms = \"60001\"",
      "line 5 is left out: timeout_ms = \"2s\"", "line 6 is left out: timeout_ms = \"-5\"",
      "line 7 is left out: trace = \"relative.log\" is not an absolute path", "line 8 is left out: ports lists no port",
      "line 9 is left out: unknown key \"\""}},
    {"a bad RFDLL_TIMEOUT_MS falls back to the file's",
     nullptr,
     "timeout_ms = 250\n",
     {{"RFDLL_TIMEOUT_MS", "fast"}},
     {},
     250,
     "",
     {"RFDLL_TIMEOUT_MS=\"fast\" is left out"}},
    {"a UTF-8 byte order mark before the first line (an editor of another system's), in both files",
     "\xEF\xBB\xBFtimeout_ms = 300\n",
     "\xEF\xBB\xBFports = /dev/ttyUSB0\n",
     {},
     {"/dev/ttyUSB0"},
     300,
     "",
     {}},
    {"a key with an invisible or control character is shown escaped",
     nullptr,
     "po\xE2\x80\x8Brts = /dev/ttyUSB0\nx\x1B[2J = 1\n",
     {},
     {},
     200,
     "",
     {"unknown key \"po\\xE2\\x80\\x8Brts\"", "unknown key \"x\\x1B[2J\""}},
    {"an empty RFDLL_PORTS lists none, whatever the files say",
     nullptr,
     "ports = /dev/ttyUSB0\n",
     {{"RFDLL_PORTS", ""}},
     {},
     200,
     "",
     {}},
};

std::string describe(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += "  " + l + "\n";
    return text;
}

// Walks the table case by case; each case builds the same two files and an environment lookup,
// then checks every field of the merged Settings against the row.
TEST(Settings, PrecedenceAndBadLines)
{
    // All cases share one test, so a failing expectation only names its case through the trace
    // below.
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // The lists are written with ':'; a list takes the platform's separator.
        const auto text = [](const char *t) -> std::optional<std::string> {
            // A file with no text counts as not there, which is what nullptr in the table means.
            if (!t)
                return std::nullopt;
            std::string s = t;
            // Every ':' is replaced, which is harmless here because only the ports lines of the
            // cases contain colons.
            std::replace(s.begin(), s.end(), ':', rfdll::kPortListSeparator);
            return s;
        };
        std::vector<SettingsFile> files;
        // Both entries have an empty third field, so neither counts as refused; the cases expect
        // the second (user's) entry to win over the first, key by key.
        files.push_back({"/etc/rfreader/rfdll.conf", text(c.system), {}});
        files.push_back({"/home/op/.config/rfreader/rfdll.conf", text(c.user), {}});
        // The lookup answers only names in the case's map and returns pointers into c.env, which
        // outlives the call.
        const Settings s = rfdll::settingsFrom(files, [&](const char *name) -> const char * {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        // Ports count as listed when the row expects some, or when RFDLL_PORTS is set at all; the
        // last case sets it to "" and expects a present but empty list.
        const bool listed = !c.ports.empty() || c.env.count("RFDLL_PORTS");
        EXPECT_EQ(s.ports.has_value(), listed);
        if (s.ports) {
            // The list is compared only when present, so a row with no ports expects no list at
            // all rather than an empty one.
            EXPECT_EQ(*s.ports, c.ports);
        }
        EXPECT_EQ(s.timeoutMs, c.timeoutMs);
        EXPECT_EQ(s.trace, c.trace);
        // ASSERT, so the indexed loop below never reads past either vector; on a mismatch every
        // problem the code produced is printed.
        ASSERT_EQ(s.problems.size(), c.problems.size()) << describe(s.problems);
        for (std::size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_NE(s.problems[i].find(c.problems[i]), std::string::npos) << s.problems[i];
    }
}

// Each value records its source: a file value names the file and line, an environment value names
// the variable, and a value nobody set has "".
TEST(Settings, WhereAValueCameFrom)
{
    const std::vector<SettingsFile> files{{"/etc/rfreader/rfdll.conf", "ports = /dev/ttyS0\ntimeout_ms = 300\n", {}}};
    const Settings s = rfdll::settingsFrom(files, [](const char *name) -> const char * {
        return std::string_view(name) == "RFDLL_TIMEOUT_MS" ? "400" : nullptr;
    });
    EXPECT_EQ(s.portsFrom, "/etc/rfreader/rfdll.conf line 1");
    EXPECT_EQ(s.timeoutFrom, "RFDLL_TIMEOUT_MS");
    EXPECT_EQ(s.traceFrom, "");
}

// A file given with no text and a reason yields exactly one problem: its path, "is not read:", and
// the reason as given.
TEST(Settings, FileLeftOutSaysWhy)
{
    const std::vector<SettingsFile> files{{"/home/op/.config/rfreader/rfdll.conf", std::nullopt, "it is a FIFO"}};
    const Settings s = rfdll::settingsFrom(files, [](const char *) -> const char * { return nullptr; });
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_EQ(s.problems[0], "/home/op/.config/rfreader/rfdll.conf is not read: it is a FIFO");
}

#ifndef _WIN32
// The files themselves: only a regular file that no other user may write,
// in folders no other user may write, is read.
TEST(Settings, HostileFiles)
{
    namespace fs = std::filesystem;
    // mkdtemp fills in the X's in place, so pattern holds the made folder's path afterwards.
    char pattern[] = "/tmp/rfsettings.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // Mode 0700 keeps the test's own folder unwritable by others; otherwise every file below it
    // would be refused for its folder, not for the reason each row tests.
    ASSERT_EQ(::chmod(pattern, 0700), 0);
    // The mode is set after writing, so each file has exactly the mode given, whatever the umask.
    const auto write = [](const fs::path &p, const std::string &text, mode_t mode) {
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
    };
    const fs::path good = root / "good.conf";
    write(good, "timeout_ms = 300\n", 0644);

    struct Row {
        const char *name;
        fs::path path;
        const char *why;  // nullptr: read; "": simply not there
    };
    std::vector<Row> rows{{"a good file", good, nullptr},
                          {"no file", root / "none.conf", ""},
                          {"no folder", root / "none" / "x.conf", ""}};
    // The link leads to the good file, yet it is expected to be refused for being a link.
    fs::create_symlink(good, root / "link.conf");
    rows.push_back({"a symbolic link", root / "link.conf", "it is a symbolic link"});
    // Nothing ever opens the FIFO for writing, so a check that opened it to read would hang; it
    // must be refused from its type alone.
    ASSERT_EQ(::mkfifo((root / "fifo.conf").c_str(), 0600), 0);
    rows.push_back({"a FIFO (no writer: reading it would wait)", root / "fifo.conf", "it is not a regular file"});
    rows.push_back({"a device", "/dev/null", "it is not a regular file"});
    // A group of others (dialout, which this user may be in): not the
    // user's own private group, which umask 002 gives a user's files.
    write(root / "group.conf", "timeout_ms = 300\n", 0664);
    // uid_t(-1) leaves the owner as it is; the gid change succeeds only for root or a member of
    // group 20, and the test stops otherwise.
    ASSERT_EQ(::chown((root / "group.conf").c_str(), uid_t(-1), 20), 0);
    rows.push_back({"writable by the group", root / "group.conf", "it may be written by others"});
    // Only when the user's primary group has the user's own name is a group-writable file in that
    // group expected to be read.
    if (const passwd *user = ::getpwuid(::geteuid());
        user && ::getgrgid(user->pw_gid) && user->pw_name == std::string(::getgrgid(user->pw_gid)->gr_name)) {
        write(root / "private.conf", "timeout_ms = 300\n", 0664);
        ASSERT_EQ(::chown((root / "private.conf").c_str(), uid_t(-1), user->pw_gid), 0);
        rows.push_back({"writable by the user's own private group", root / "private.conf", nullptr});
    }
    // Mode 0602 lets others write while the group may not, so the refusal comes from the others'
    // bits alone.
    write(root / "other.conf", "timeout_ms = 300\n", 0602);
    rows.push_back({"writable by others", root / "other.conf", "it may be written by others"});
    // One byte over the library's limit; the expected reason names 64 KiB, so the constant and
    // that text must agree.
    write(root / "huge.conf", std::string(rfdll::kMaxSettingsFile + 1, '#'), 0644);
    rows.push_back({"too large", root / "huge.conf", "it is larger than 64 KiB"});
    fs::create_directory(root / "open");
    ::chmod((root / "open").c_str(), 0777);
    write(root / "open" / "rfdll.conf", "timeout_ms = 300\n", 0644);
    rows.push_back({"in a folder others may write", root / "open" / "rfdll.conf", "may be written by others"});
    // The sticky bit lets others write the folder but not replace what they do not own, and such a
    // folder is expected not to stop the read.
    fs::create_directory(root / "sticky");
    ::chmod((root / "sticky").c_str(), 01777);
    write(root / "sticky" / "rfdll.conf", "timeout_ms = 300\n", 0644);
    rows.push_back({"in a sticky folder", root / "sticky" / "rfdll.conf", nullptr});
    fs::create_directory(root / "up");
    fs::create_directory(root / "up" / "down");
    ::chmod((root / "up").c_str(), 0757);
    write(root / "up" / "down" / "rfdll.conf", "timeout_ms = 300\n", 0644);
    rows.push_back(
        {"below a folder others may write", root / "up" / "down" / "rfdll.conf", "may be written by others"});
    // Only root can give a file to another user; 65534 is used for both owner and group.
    if (::geteuid() == 0) {
        write(root / "theirs.conf", "timeout_ms = 300\n", 0644);
        ASSERT_EQ(::chown((root / "theirs.conf").c_str(), 65534, 65534), 0);
        rows.push_back({"another user's", root / "theirs.conf", "it belongs to another user"});
    }

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const SettingsFile f = rfdll::readSettingsFile(row.path.string());
        // A read file has no reason and exactly the text written.
        if (!row.why) {
            EXPECT_EQ(f.ignored, "");
            ASSERT_TRUE(f.text.has_value());
            EXPECT_EQ(*f.text, "timeout_ms = 300\n");
        } else {
            EXPECT_FALSE(f.text.has_value());
            // A "" reason means the path was simply missing: no text and no reason, so a missing
            // file is not reported as a problem.
            if (*row.why)
                EXPECT_NE(f.ignored.find(row.why), std::string::npos) << f.ignored;
            else
                EXPECT_EQ(f.ignored, "");
        }
    }
    // An ASSERT failure above returns before this, leaving the folder behind.
    fs::remove_all(root);
}

TEST(Settings, UserFileFollowsXdgConfigHome)
{
    // The variables are saved first, because setenv changes them for the whole process and later
    // tests.
    const char *savedXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string xdg = savedXdg ? savedXdg : "";
    const char *savedHome = std::getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
    EXPECT_EQ(rfdll::userSettingsFile(), "/srv/conf/rfreader/rfdll.conf");
    // A relative XDG_CONFIG_HOME is expected to be ignored, so the path comes from HOME with
    // .config appended.
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: as if unset
    setenv("HOME", "/home/op", 1);
    EXPECT_EQ(rfdll::userSettingsFile(), "/home/op/.config/rfreader/rfdll.conf");
    // The system's file comes first and the user's second, the order settingsFrom expects the
    // files in.
    EXPECT_EQ(rfdll::settingsFiles(),
              (std::vector<std::string>{"/etc/rfreader/rfdll.conf", "/home/op/.config/rfreader/rfdll.conf"}));
    // Each variable is put back as it was, or unset if it was not set before.
    savedXdg ? setenv("XDG_CONFIG_HOME", xdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}
#endif

}  // namespace
