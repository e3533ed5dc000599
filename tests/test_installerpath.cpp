// Where the driver pre-installer is looked for: beside the executable, by
// either platform's rule. Plain GoogleTest, for Linux and Windows alike.
#include "driversetup.h"

#include <gtest/gtest.h>

namespace {

using setup::PathStyle;

struct Case {
    PathStyle style;
    const char *exe;
    const char *installer;
};

TEST(InstallerPath, BesideTheExecutable)
{
    const auto win = PathStyle::Windows, posix = PathStyle::Posix;
    const Case cases[] = {
        {win, R"(C:\Tools\reader.exe)", R"(C:\Tools\PreInstaller.exe)"},
        {win, R"(C:reader.exe)", R"(C:PreInstaller.exe)"},
        {win, R"(C:\reader.exe)", R"(C:\PreInstaller.exe)"},
        {win, R"(\\srv\share\r.exe)", R"(\\srv\share\PreInstaller.exe)"},
        {win, "C:/Tools/reader.exe", "C:PreInstaller.exe"},  // "/" is no separator there
        {win, "reader.exe", "PreInstaller.exe"},
        {win, "", "PreInstaller.exe"},
        {posix, "/opt/rfreader/bin/rwrf", "/opt/rfreader/bin/PreInstaller.exe"},
        {posix, "/rwrf", "/PreInstaller.exe"},
        {posix, R"(/tmp/a\b:c/rwrf)", R"(/tmp/a\b:c/PreInstaller.exe)"},  // nor "\" and ":" here
        {posix, R"(/tmp/my "odd" dir's/rwrf)", R"(/tmp/my "odd" dir's/PreInstaller.exe)"},
        {posix, "rwrf", "PreInstaller.exe"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(setup::installerPath(c.exe, c.style), c.installer) << c.exe;
}

TEST(InstallerPath, NativeRuleIsThePlatforms)
{
#ifdef _WIN32
    EXPECT_EQ(setup::kNativeStyle, PathStyle::Windows);
#else
    EXPECT_EQ(setup::kNativeStyle, PathStyle::Posix);
#endif
}

}  // namespace
