// The window-neutral core (formcore.h) against the scripted reader library,
// with a window that records what it is asked to do. Plain GoogleTest, so
// that the same cases run on Linux and, built for Windows, under Wine.
#include "fakerfdll.h"
#include "formcore.h"
#include "rfdllbinding.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using fakerfdll::Fn;

namespace {

using Events = std::vector<std::string>;

class RecordingWindow : public form::Window {
public:
    Events events;

    void setStatus(const std::string &text) override { events.push_back("status [" + text + "]"); }
    void setButtonEnabled(std::string_view button, bool enabled) override
    {
        events.push_back((enabled ? "enable " : "disable ") + std::string(button));
    }
    void requestClose() override { events.push_back("close"); }
    void showError(const std::string &message) override { events.push_back("error [" + message + "]"); }
};

void click(RecordingWindow &window, std::string_view button)
{
    const form::Command *command = form::commandFor(button);
    ASSERT_TRUE(command) << button;
    form::click(window, *command);
}

class WindowCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakerfdll::reset();
        readerHandle = -1;
    }
    RecordingWindow window;
};

// What a click shows, and what it leaves in the reader handle; a throwing
// library call shows the error box and changes nothing else.
TEST_F(WindowCore, Clicks)
{
    struct Case {
        const char *name;
        int32_t handleBefore;
        void (*script)();
        const char *button;
        Events shown;
        int32_t handleAfter;
    };
    const Events enabled{"enable butWr", "enable butRD", "enable butBeep"};
    const Events disabled{"disable butWr", "disable butRD", "disable butBeep"};
    const Case cases[] = {
        {"connect",
         -1,
         [] { fakerfdll::scriptOpen(5, 9); },
         "butOpen",
         {"status [Open comA OK]", enabled[0], enabled[1], enabled[2]},
         5},
        {"failed connect", -1, [] { fakerfdll::scriptOpen(-7); }, "butOpen", {"status [Open COMx error]"}, -7},
        {"power on", 5, [] { fakerfdll::scriptTurnOn(0); }, "butWr", {"status [ Power ON OK ]"}, 5},
        {"power off refused", 5, [] { fakerfdll::scriptTurnOff(-4); }, "butRD", {"status [ Power OFF error ]"}, 5},
        {"beep", 5, [] {}, "butBeep", {}, 5},
        {"disconnect", 5, [] {}, "butClose", disabled, 0},
        {"exit", 5, [] {}, "butExit", {"close"}, 5},
        {"connect throws",
         -1,
         [] { fakerfdll::scriptThrow(Fn::AutoOpen, "no ports"); },
         "butOpen",
         {"error [no ports]"},
         -1},
        {"power on throws",
         5,
         [] { fakerfdll::scriptThrow(Fn::TurnOn, "reader library fault"); },
         "butWr",
         {"error [reader library fault]"},
         5},
        {"its beep throws",
         5,
         [] { fakerfdll::scriptThrow(Fn::Beep, "beep fault"); },
         "butWr",
         {"error [beep fault]"},
         5},
        {"disconnect throws",
         5,
         [] { fakerfdll::scriptThrow(Fn::CloseComm, "close fault"); },
         "butClose",
         {"error [close fault]"},
         5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        window.events.clear();
        readerHandle = c.handleBefore;
        c.script();
        click(window, c.button);
        EXPECT_EQ(window.events, c.shown);
        EXPECT_EQ(readerHandle, c.handleAfter);
    }
}

TEST_F(WindowCore, AfterAnErrorTheNextClickWorks)
{
    readerHandle = 5;
    fakerfdll::scriptThrow(Fn::TurnOn, "reader library fault");
    click(window, "butWr");
    click(window, "butWr");
    EXPECT_EQ(window.events, (Events{"error [reader library fault]", "status [ Power ON OK ]"}));
    EXPECT_EQ(fakerfdll::count(Fn::TurnOn), 2);
}

// FormClose releases the reader; if that throws, the box shows and the
// window is told to stay open, with the handle as it was.
TEST_F(WindowCore, FormClose)
{
    readerHandle = 5;
    fakerfdll::scriptThrow(Fn::CloseComm, "close fault");
    EXPECT_FALSE(form::formClose(window));
    EXPECT_EQ(window.events, (Events{"error [close fault]"}));
    EXPECT_EQ(readerHandle, 5);

    EXPECT_TRUE(form::formClose(window));
    EXPECT_EQ(readerHandle, 0);
    EXPECT_EQ(fakerfdll::count(Fn::CloseComm), 2);
}

TEST(Guarded, TurnsAnyExceptionIntoText)
{
    EXPECT_EQ(form::guarded([] {}), std::nullopt);
    EXPECT_EQ(form::guarded([] { throw std::runtime_error("what it says"); }), "what it says");
    EXPECT_EQ(form::guarded([] { throw 42; }), "An unknown error occurred.");
}

}  // namespace
