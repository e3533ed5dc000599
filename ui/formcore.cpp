/*
 * Maps each button name to its handler name, operation and role. click runs the operation through
 * guarded, then puts the outcome on the window: the status text, and the Device buttons enabled or
 * disabled together. An Exit command asks the window to close after that. formClose releases the
 * reader through the same guard.
 */
#include "formcore.h"

#include "driversetup.h"
#include "readerops.h"

#include <exception>

namespace form {

namespace {

reader::Outcome nothing() { return {}; }

reader::Outcome setupDriver()
{
    setup::launchDriverSetup();
    return {};
}

// Device rows are the ones show() toggles; butOpen and butClose stay Plain, and their outcomes do
// the toggling.
const Command kCommands[] = {
    {"butWr", "butWrClick", reader::powerOn, Role::Device},
    {"butRD", "butRDClick", reader::powerOff, Role::Device},
    {"butExit", "butExitClick", nothing, Role::Exit},
    {"butBeep", "butBeepClick", reader::beep, Role::Device},
    {"butClose", "butCloseClick", reader::disconnect},
    {"butOpen", "butOpenClick", reader::connect},
    {"Button1", "Button1Click", setupDriver},
};

void show(Window &window, const reader::Outcome &outcome)
{
    if (outcome.status)
        window.setStatus(*outcome.status);
    // Otherwise every Device button gets one state in table order; Enable gives "enable butWr",
    // "enable butRD", "enable butBeep".
    if (outcome.buttons == reader::DeviceButtons::Unchanged)
        return;
    for (const Command &c : kCommands)
        if (c.role == Role::Device)
            window.setButtonEnabled(c.button, outcome.buttons == reader::DeviceButtons::Enable);
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command *commandFor(std::string_view button)
{
    for (const Command &c : kCommands)
        if (c.button == button)
            return &c;
    return nullptr;
}

std::optional<std::string> guarded(const std::function<void()> &call)
{
    try {
        call();
        return std::nullopt;
    } catch (const std::exception &e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("An unknown error occurred.");
    }
}

void click(Window &window, const Command &command)
{
    reader::Outcome outcome;
    // If the operation throws, outcome is never shown and an Exit command does not request a
    // close.
    if (const auto error = guarded([&] { outcome = command.operation(); })) {
        window.showError(*error);
        return;
    }
    show(window, outcome);
    if (command.role == Role::Exit)
        window.requestClose();
}

bool formClose(Window &window)
{
    // On a throw, false keeps the window open.
    if (const auto error = guarded(reader::release)) {
        window.showError(*error);
        return false;
    }
    return true;
}

}  // namespace form
