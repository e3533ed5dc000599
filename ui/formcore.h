// The main window's part that does not depend on the toolkit, shared by the
// Qt window (rwrf.cpp) and the Win32 window (rwrf_win.cpp): which button
// runs which handler and operation, how an operation's outcome is shown,
// and the one guarded call that every operation runs through.
//
// A window keeps only what is its toolkit's: it makes the controls from the
// form, runs the message loop, shows the error box, and answers to Window.
#ifndef FORMCORE_H
#define FORMCORE_H

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace reader {
struct Outcome;
}

namespace form {

// What the core asks of a window.
class Window {
public:
    virtual void setStatus(const std::string &text) = 0;                       // the status label's text
    virtual void setButtonEnabled(std::string_view button, bool enabled) = 0;  // by its name in rwrf.ui
    virtual void requestClose() = 0;                         // close as the close box does; FormClose then runs
    virtual void showError(const std::string &message) = 0;  // the application-wide error box

protected:
    ~Window() = default;
};

enum class Role {
    Plain,
    Device,  // Power ON, Power OFF, Beeper: enabled by a connect, disabled by a disconnect
    Exit,    // closes the window once its operation is done
};

// One button of the form.
struct Command {
    std::string_view button;         // its name in rwrf.ui
    std::string_view handler;        // the handler a click runs
    reader::Outcome (*operation)();  // what the handler does; its outcome is shown
    Role role = Role::Plain;
};

// Every button of the form, in the order of rwrf.ui.
std::span<const Command> commands();

// The command of the named button, or null.
const Command *commandFor(std::string_view button);

// The guarded call: runs call, and hands back the text for the error box if
// it threw (what() of a std::exception, otherwise a text of our own).
std::optional<std::string> guarded(const std::function<void()> &call);

// A click on command's button: its operation through guarded(), then its
// outcome on the window. If the operation threw, the window shows the error
// box instead and nothing else changes.
void click(Window &window, const Command &command);

// FormClose: the window is closing, and the reader is released. Returns
// false if that threw: the window has shown the error box, and stays open.
bool formClose(Window &window);

}  // namespace form

#endif  // FORMCORE_H
