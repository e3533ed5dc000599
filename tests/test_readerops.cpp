// The reader operations against the scripted reader library. Plain
// GoogleTest, so that the same cases run on Linux and, built for Windows,
// under Wine.
#include "fakerfdll.h"
#include "libraryfault.h"
#include "readerops.h"
#include "rfdllbinding.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

using fakerfdll::Call;
using fakerfdll::Fn;
using reader::DeviceButtons;
using reader::Outcome;

namespace fakerfdll {
// How gtest prints a call in a failure message.
inline void PrintTo(const Call &c, std::ostream *os)
{
    char *text = toString(std::vector<Call>{c});
    *os << text;
    delete[] text;
}
}  // namespace fakerfdll

namespace {

using Calls = std::vector<Call>;

// Before any operation has run (the first test to run checks it).
const int32_t kHandleAtStart = readerHandle;

class ReaderOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakerfdll::reset();
        readerHandle = -1;
    }
};

TEST(ReaderHandle, StartsAtMinusOne) { EXPECT_EQ(kHandleAtStart, -1); }

struct ConnectCase {
    const char *name;
    int32_t result, port;
    const char *status;
    DeviceButtons buttons;
};

TEST_F(ReaderOps, Connect)
{
    const auto ok = DeviceButtons::Enable, same = DeviceButtons::Unchanged;
    const ConnectCase cases[] = {
        {"port 0", 7, 0, "Open com1 OK", ok},
        {"port 9", 7, 9, "Open comA OK", ok},
        {"port 10", 7, 10, "Open comB OK", ok},
        {"port 15", 7, 15, "Open com10 OK", ok},
        {"port 254", 7, 254, "Open comFF OK", ok},
        {"port -1", 7, -1, "Open com0 OK", ok},
        {"port -2", 7, -2, "Open comFFFFFFFF OK", ok},
        {"port max", 7, INT_MAX, "Open com80000000 OK", ok},
        {"handle 1", 1, 3, "Open com4 OK", ok},
        {"handle max", INT_MAX, 0, "Open com1 OK", ok},
        {"result 0", 0, 4, "Open COMx error", same},
        {"result -1", -1, 4, "Open COMx error", same},
        {"result min", INT_MIN, 4, "Open COMx error", same},
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fakerfdll::scriptOpen(c.result, c.port);
        const Outcome outcome = reader::connect();
        EXPECT_EQ(outcome.status.value_or("<none>"), c.status);
        EXPECT_EQ(outcome.buttons, c.buttons);
        EXPECT_EQ(readerHandle, c.result);  // stored unchanged, success or not
        // One library call, made with the port number set to 0.
        EXPECT_EQ(fakerfdll::calls(), (Calls{{Fn::AutoOpen, 0, 0}}));
    }
}

struct PowerCase {
    bool on;
    int32_t result;
    const char *status;
};

TEST_F(ReaderOps, PowerCommands)
{
    const PowerCase cases[] = {
        {true, 0, " Power ON OK "},          {true, 1, " Power ON error "}, {true, -1, " Power ON error "},
        {true, INT_MIN, " Power ON error "}, {false, 0, " Power OFF OK "},  {false, 2, " Power OFF error "},
        {false, -5, " Power OFF error "},
    };
    for (const PowerCase &c : cases) {
        SCOPED_TRACE(std::string(c.on ? "on, " : "off, ") + std::to_string(c.result));
        SetUp();
        // Straight after a connect, with no other command before it.
        fakerfdll::scriptOpen(42, 0);
        reader::connect();
        fakerfdll::reset();
        c.on ? fakerfdll::scriptTurnOn(c.result) : fakerfdll::scriptTurnOff(c.result);

        const Outcome outcome = c.on ? reader::powerOn() : reader::powerOff();

        EXPECT_EQ(outcome.status.value_or("<none>"), c.status);
        EXPECT_EQ(outcome.buttons, DeviceButtons::Unchanged);
        EXPECT_EQ(readerHandle, 42);
        // The command, then the beep whatever the command's result was.
        const Fn command = c.on ? Fn::TurnOn : Fn::TurnOff;
        EXPECT_EQ(fakerfdll::calls(), (Calls{{command, 42, 0}, {Fn::Beep, 42, 1}}));
    }
}

TEST_F(ReaderOps, Beep)
{
    readerHandle = 9;
    const Outcome outcome = reader::beep();
    EXPECT_FALSE(outcome.status);
    EXPECT_EQ(outcome.buttons, DeviceButtons::Unchanged);
    EXPECT_EQ(readerHandle, 9);
    EXPECT_EQ(fakerfdll::calls(), (Calls{{Fn::Beep, 9, 1}}));
}

// Disconnect and release from every condition the handle can be in.
TEST_F(ReaderOps, Closing)
{
    struct Case {
        const char *name;
        int32_t handle;
        bool closes;
    };
    const Case cases[] = {
        {"never connected", -1, false},
        {"after a disconnect", 0, false},
        {"after a failed connect", -6, false},
        {"open", 3, true},
    };
    for (const bool isRelease : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(isRelease ? "release, " : "disconnect, ") + c.name);
            SetUp();
            readerHandle = c.handle;
            if (isRelease) {
                reader::release();
            } else {
                const Outcome outcome = reader::disconnect();
                EXPECT_FALSE(outcome.status);  // the label keeps its text
                EXPECT_EQ(outcome.buttons, DeviceButtons::Disable);
            }
            EXPECT_EQ(readerHandle, 0);
            EXPECT_EQ(fakerfdll::calls(), (c.closes ? Calls{{Fn::CloseComm, c.handle, 0}} : Calls{}));
        }
    }
}

TEST_F(ReaderOps, TwoConnectsDoNotCloseInBetween)
{
    fakerfdll::scriptOpen(5, 0);
    fakerfdll::scriptOpen(6, 1);
    EXPECT_EQ(reader::connect().status, "Open com1 OK");
    EXPECT_EQ(reader::connect().status, "Open com2 OK");
    EXPECT_EQ(readerHandle, 6);
    EXPECT_EQ(fakerfdll::calls(), (Calls{{Fn::AutoOpen, 0, 0}, {Fn::AutoOpen, 0, 0}}));
}

// A failed connect after a good one leaves its result in the handle, and
// the commands that follow pass that value to the library.
TEST_F(ReaderOps, FailedConnectAfterGoodOne)
{
    fakerfdll::scriptOpen(5, 0);
    fakerfdll::scriptOpen(-3);
    reader::connect();
    const Outcome failed = reader::connect();
    EXPECT_EQ(failed.status, "Open COMx error");
    EXPECT_EQ(failed.buttons, DeviceButtons::Unchanged);
    EXPECT_EQ(readerHandle, -3);

    fakerfdll::reset();
    fakerfdll::scriptTurnOn(-3);
    EXPECT_EQ(reader::powerOn().status, " Power ON error ");
    reader::beep();
    EXPECT_EQ(fakerfdll::calls(), (Calls{{Fn::TurnOn, -3, 0}, {Fn::Beep, -3, 1}, {Fn::Beep, -3, 1}}));
}

TEST_F(ReaderOps, EachHandleClosedAtMostOnce)
{
    fakerfdll::scriptOpen(8, 0);
    reader::connect();
    reader::disconnect();
    reader::disconnect();
    reader::release();
    EXPECT_EQ(fakerfdll::calls(), (Calls{{Fn::AutoOpen, 0, 0}, {Fn::CloseComm, 8, 0}}));

    fakerfdll::reset();
    fakerfdll::scriptOpen(9, 0);
    reader::connect();
    reader::release();
    reader::release();
    reader::disconnect();
    EXPECT_EQ(fakerfdll::calls(), (Calls{{Fn::AutoOpen, 0, 0}, {Fn::CloseComm, 9, 0}}));
}

#ifndef _WIN32
// The process ending through exit() releases the reader, unless the exit
// came from inside the library, which is then not called again. Each case
// runs in a process of its own, which prints on its way out what the
// library was asked for by then.
TEST(ReleaseAtExit, ClosesAnOpenHandleUnlessTheLibraryEndedTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        bool connect;
        bool exitInTurnOn;  // else the program itself calls exit()
        const char *callsAtEnd;
    };
    const Case cases[] = {
        {"connected", true, false, R"(^\[auto_open\(0, 0\), closecomm\(5, 0\)\]$)"},
        {"never connected", false, false, R"(^\[\]$)"},
        {"exit inside turn_on", true, true, R"(^\[auto_open\(0, 0\), turn_on\(5, 0\)\]$)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                fakerfdll::reset();  // the scripted library's state, made before what follows: outlives it
                // Registered before the release, so it runs after it.
                std::atexit([] {
                    char *text = fakerfdll::toString(fakerfdll::calls());
                    std::fputs(text, stderr);
                    delete[] text;
                });
                readerHandle = -1;
                reader::releaseAtExit();
                if (c.connect) {
                    fakerfdll::scriptOpen(5, 0);
                    reader::connect();
                }
                if (c.exitInTurnOn) {
                    fakerfdll::scriptExit(Fn::TurnOn, 3);
                    reader::powerOn();
                }
                std::exit(3);
            },
            ::testing::ExitedWithCode(3), c.callsAtEnd);
    }
}
#endif

// The error box's text for a structured exception from the library.
TEST(LibraryFault, Text)
{
    struct Case {
        const char *name;
        reader::FaultRecord fault;
        const char *module;
        const char *text;
    };
    const Case cases[] = {
        {"write",
         {0xC0000005, 0x6BC41234, 2, {1, 0}},
         "rfdll.dll",
         "Access violation at address 6BC41234 in module 'rfdll.dll'. Write of address 00000000."},
        {"read",
         {0xC0000005, 0x6BC41234, 2, {0, 0x1C}},
         "rfdll.dll",
         "Access violation at address 6BC41234 in module 'rfdll.dll'. Read of address 0000001C."},
        {"execution, outside every module",
         {0xC0000005, 0x1C, 2, {8, 0x1C}},
         "",
         "Access violation at address 0000001C. Execution of address 0000001C."
         " Raised during turn_on of 'rfdll.dll'."},
        {"access violation without parameters",
         {0xC0000005, 0x6BC41234, 0, {}},
         "rfdll.dll",
         "Access violation at address 6BC41234 in module 'rfdll.dll'."},
        {"RaiseException",
         {0x0EEDFADE, 0x7B012345, 7, {0x6BC41000, 0}},
         "KERNELBASE.dll",
         "Exception 0EEDFADE at address 7B012345 in module 'KERNELBASE.dll'. Raised during turn_on of 'rfdll.dll'."},
        {"another compiler's C++ exception",
         {0xE06D7363, 0x7B012345, 4, {0x19930520, 0}},
         "KERNELBASE.dll",
         "MSVC C++ exception (E06D7363) at address 7B012345 in module 'KERNELBASE.dll'."
         " Raised during turn_on of 'rfdll.dll'."},
        {"a code with a name",
         {0xC0000094, 0x6BC41234, 0, {}},
         "rfdll.dll",
         "Integer division by zero (C0000094) at address 6BC41234 in module 'rfdll.dll'."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader::describeFault(c.fault, c.module, "turn_on", "rfdll.dll", 8), c.text);
    }
}

#ifdef _WIN32
// A structured exception raised inside the library (here by the scripted
// one, a DLL of its own) comes out of the operation as a LibraryFault with
// the handle as it was, and the next call works.
TEST_F(ReaderOps, StructuredExceptionsFromTheLibrary)
{
    const std::string null(2 * sizeof(void *), '0');
    struct Case {
        const char *name;
        int32_t handle;
        Fn fn;
        std::uint32_t code;
        reader::Outcome (*operation)();
        std::string begins, ends;
    };
    const Case cases[] = {
        {"access violation in turn_on", 5, Fn::TurnOn, 0xC0000005, reader::powerOn, "Access violation at address ",
         " in module 'rfdll.dll'. Write of address " + null + "."},
        {"RaiseException in turn_off", 5, Fn::TurnOff, 0x0EEDFADE, reader::powerOff, "Exception 0EEDFADE at address ",
         ". Raised during turn_off of 'rfdll.dll'."},
        {"another compiler's C++ exception in auto_open", -1, Fn::AutoOpen, 0xE06D7363, reader::connect,
         "MSVC C++ exception (E06D7363) at address ", ". Raised during auto_open of 'rfdll.dll'."},
        {"access violation in closecomm", 5, Fn::CloseComm, 0xC0000005, reader::disconnect,
         "Access violation at address ", " in module 'rfdll.dll'. Write of address " + null + "."},
        {"access violation in the beep after power on", 5, Fn::Beep, 0xC0000005, reader::powerOn,
         "Access violation at address ", " in module 'rfdll.dll'. Write of address " + null + "."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        readerHandle = c.handle;
        fakerfdll::scriptRaise(c.fn, c.code);
        std::string text;
        try {
            c.operation();
            ADD_FAILURE() << "no exception";
        } catch (const reader::LibraryFault &e) {
            text = e.what();
        }
        EXPECT_EQ(text.substr(0, c.begins.size()), c.begins) << text;
        EXPECT_TRUE(text.size() >= c.ends.size() && text.substr(text.size() - c.ends.size()) == c.ends) << text;
        EXPECT_EQ(readerHandle, c.handle);

        fakerfdll::reset();
        reader::beep();
        EXPECT_EQ(fakerfdll::calls(), (Calls{{Fn::Beep, c.handle, 1}}));
    }
}
#endif

}  // namespace
