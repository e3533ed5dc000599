// Prints what the running program's window shows, for the end-to-end test
// under Wine: the status label, the focused control, the enabled buttons,
// the buttons drawn as the default button, what the taskbar shows for the
// program, the form's owner, and the text of a message box of the program.
// "formstate close TITLE" closes the top-level window TITLE instead, as its
// close box would; "formstate minimise" minimises the form, as its title
// bar's button does, and "formstate restore" restores the form's owner, as
// its taskbar button does.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string textOf(HWND w)
{
    char text[512] = {};
    GetWindowTextA(w, text, sizeof text);
    return text;
}

// The buttons for which test holds, by their text.
template <class Test>
std::string buttons(HWND form, Test test)
{
    std::string list;
    for (HWND b = FindWindowExA(form, nullptr, "Button", nullptr); b; b = FindWindowExA(form, b, "Button", nullptr))
        if (test(b))
            list += (list.empty() ? "" : ",") + textOf(b);
    return list;
}

struct Taskbar {
    DWORD process;
    std::string titles;
};

// What gets a taskbar button: a visible top-level window that no other
// window owns, unless it is a tool window (or one that asks for a button).
BOOL CALLBACK addIfOnTaskbar(HWND w, LPARAM data)
{
    auto &taskbar = *reinterpret_cast<Taskbar *>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    const LONG_PTR ex = GetWindowLongPtrA(w, GWL_EXSTYLE);
    if (process == taskbar.process && IsWindowVisible(w) &&
        ((!GetWindow(w, GW_OWNER) && !(ex & WS_EX_TOOLWINDOW)) || (ex & WS_EX_APPWINDOW)))
        taskbar.titles += (taskbar.titles.empty() ? "" : ",") + textOf(w);
    return TRUE;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "close") {
        HWND window = FindWindowA(nullptr, argv[2]);
        return window && PostMessageA(window, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    HWND form = FindWindowA("TForm1", "Form1");
    if (!form)
        return 2;
    HWND owner = GetWindow(form, GW_OWNER);
    if (argc == 2 && std::string(argv[1]) == "minimise")
        return PostMessageA(form, WM_SYSCOMMAND, SC_MINIMIZE, 0) ? 0 : 1;
    if (argc == 2 && std::string(argv[1]) == "restore")
        return owner && PostMessageA(owner, WM_SYSCOMMAND, SC_RESTORE, 0) ? 0 : 1;
    HWND label = FindWindowExA(form, nullptr, "Static", nullptr);
    std::printf("label=[%s]\n", textOf(label).c_str());

    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    const DWORD thread = GetWindowThreadProcessId(form, nullptr);
    GetGUIThreadInfo(thread, &gui);
    std::printf("focus=[%s]\n", gui.hwndFocus ? textOf(gui.hwndFocus).c_str() : "");

    std::printf("enabled=[%s]\n", buttons(form, [](HWND b) { return IsWindowEnabled(b) != FALSE; }).c_str());
    std::printf("default=[%s]\n", buttons(form, [](HWND b) {
                                      return (GetWindowLongPtrA(b, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
                                  }).c_str());

    Taskbar taskbar{};
    GetWindowThreadProcessId(form, &taskbar.process);
    EnumWindows(addIfOnTaskbar, reinterpret_cast<LPARAM>(&taskbar));
    std::printf("taskbar=[%s]\n", taskbar.titles.c_str());
    std::printf("owner=[%s]\n", owner ? textOf(owner).c_str() : "");
    // Minimised: the owner down to its taskbar button, and the form hidden.
    const bool hidden = !IsWindowVisible(form), down = owner && IsIconic(owner);
    std::printf("minimised=[%s]\n", hidden && down ? "yes" : !hidden && !down && !IsIconic(form) ? "no" : "partly");

    // A message box of the program's (a dialog of its thread), with its text.
    HWND box = nullptr;
    for (HWND w = FindWindowExA(nullptr, nullptr, "#32770", nullptr); w && !box;
         w = FindWindowExA(nullptr, w, "#32770", nullptr))
        if (GetWindowThreadProcessId(w, nullptr) == thread && IsWindowVisible(w))
            box = w;
    std::printf("box=[%s]\n", box ? textOf(GetDlgItem(box, 0xFFFF)).c_str() : "");
    return 0;
}
