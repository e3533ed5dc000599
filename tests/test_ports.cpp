// Which ports auto_open tries, and in what order. Plain GoogleTest, so that
// the list cases run on Linux and, built for Windows, under Wine; the
// system's own ports are each platform's.
#include "ports.h"
#ifndef _WIN32
#include "ports_sysfs.h"

#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Ports = std::vector<std::string>;

void setEnvironment(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void unsetEnvironment(const char *name)
{
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes it
#else
    unsetenv(name);
#endif
}

TEST(Ports, SplitList)
{
    struct Case {
        const char *name;
        const char *list;
        char separator;
        Ports ports;
    };
    const Case cases[] = {
        {"one", "/dev/ttyUSB0", ':', {"/dev/ttyUSB0"}},
        {"two", "/dev/ttyUSB0:/dev/pts/3", ':', {"/dev/ttyUSB0", "/dev/pts/3"}},
        {"empty entries dropped", ":/a::/b:", ':', {"/a", "/b"}},
        {"empty", "", ':', {}},
        {"spaces kept", "/tmp/my port", ':', {"/tmp/my port"}},
        {"COM names", "COM3;COM10", ';', {"COM3", "COM10"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rfdll::splitPortList(c.list, c.separator), c.ports);
    }
}

// RFDLL_PORTS, with the platform's separator, wins over the system's ports.
TEST(Ports, EnvironmentListWins)
{
    const std::string sep(1, rfdll::kPortListSeparator);
    setEnvironment("RFDLL_PORTS", "x" + sep + sep + "y");
    EXPECT_EQ(rfdll::candidatePorts(rfdll::currentSettings()), (Ports{"x", "y"}));
    unsetEnvironment("RFDLL_PORTS");
    EXPECT_EQ(rfdll::candidatePorts(rfdll::currentSettings()), rfdll::systemPorts());
}

#ifndef _WIN32
// A made-up /sys/class/tty: device-backed ttys only, no phantom UARTs,
// USB serial first, then ACM, then legacy, each in numeric order.
TEST(Ports, SystemPortsFromSysfs)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("test_ports." + std::to_string(getpid()));
    fs::remove_all(root);
    auto tty = [&](const std::string &name, bool device, const char *type = nullptr) {
        fs::create_directories(root / name);
        if (device)
            fs::create_directories(root / name / "device");
        if (type)
            std::ofstream(root / name / "type") << type;
    };
    tty("tty1", false);
    tty("ptmx", false);
    tty("console", false);
    tty("ttyS0", true, "4\n");
    tty("ttyS1", true, "0\n");  // no UART behind it
    tty("ttyS10", true, "4\n");
    tty("ttyS2", true, "4\n");
    tty("ttyUSB10", true);
    tty("ttyUSB2", true);
    tty("ttyACM0", true);
    tty("ttyAMA0", true);

    EXPECT_EQ(rfdll::sysfsPorts(root.string(), "/dev"),
              (Ports{"/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10",
                     "/dev/ttyAMA0"}));
    fs::remove_all(root);
}

TEST(Ports, NoSysfs) { EXPECT_EQ(rfdll::sysfsPorts("/nonexistent/class/tty", "/dev"), Ports{}); }
#endif

}  // namespace

// The number a listed port is reported as: on Windows a COM port's is its
// number less one, wherever it stands in the list (RFDLL_PORTS=COM5 is port
// 4, as it is among every port); anything else is its place in the list.
TEST(Ports, NumberOfAListedPort)
{
    const struct {
        const char *path;
        std::int32_t com;
    } cases[] = {{"COM1", 0},          {"COM5", 4},  {"com12", 11}, {"\\\\.\\COM10", 9}, {"COM256", 255},
                 {"COM257", -1},       {"COM0", -1}, {"COM05", -1}, {"COM", -1},         {"COM1x", -1},
                 {"/dev/ttyUSB0", -1}, {"LPT1", -1}, {"", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rfdll::comPortIndex(c.path), c.com);
#ifdef _WIN32
        EXPECT_EQ(rfdll::portNumber(c.path, 7), c.com >= 0 ? c.com : 7);
#else
        EXPECT_EQ(rfdll::portNumber(c.path, 7), 7);
#endif
    }
}
