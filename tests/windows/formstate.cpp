// Prints what the running program's window shows, for the end-to-end test
// under Wine: the status label, the focused button, the enabled buttons.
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

}  // namespace

int main()
{
    HWND form = FindWindowA("TForm1", "Form1");
    if (!form)
        return 2;
    HWND label = FindWindowExA(form, nullptr, "Static", nullptr);
    std::printf("label=[%s]\n", textOf(label).c_str());

    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &gui);
    std::printf("focus=[%s]\n", gui.hwndFocus ? textOf(gui.hwndFocus).c_str() : "");

    std::string enabled;
    for (HWND b = FindWindowExA(form, nullptr, "Button", nullptr); b; b = FindWindowExA(form, b, "Button", nullptr))
        if (IsWindowEnabled(b))
            enabled += (enabled.empty() ? "" : ",") + textOf(b);
    std::printf("enabled=[%s]\n", enabled.c_str());

    // A message box of the program's, with its text.
    if (HWND box = FindWindowA("#32770", "rwrf"))
        std::printf("box=[%s]\n", textOf(GetDlgItem(box, 0xFFFF)).c_str());
    else
        std::printf("box=[]\n");
    return 0;
}
