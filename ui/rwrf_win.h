// The main window, Form1, as a plain Win32 window: the same controls,
// handlers and stored layout as the Qt window (rwrf.h), built from the table
// that layoutgen.py makes from rwrf.ui.
#ifndef RWRF_WIN_H
#define RWRF_WIN_H

#include <windows.h>

#include <vector>

namespace reader {
struct Outcome;
}

class TForm1 {
public:
    HWND butWr = nullptr;
    HWND butRD = nullptr;
    HWND lstexesta = nullptr;
    HWND butExit = nullptr;
    HWND butBeep = nullptr;
    HWND butClose = nullptr;
    HWND butOpen = nullptr;
    HWND Button1 = nullptr;

    void FormClose();
    void butWrClick();
    void butRDClick();
    void butOpenClick();
    void butExitClick();
    void butBeepClick();
    void butCloseClick();
    void Button1Click();

    ~TForm1();

    // Builds the window from the stored layout; false if Windows refused.
    bool create(HINSTANCE instance);
    HWND window() const { return m_window; }
    // The keyboard, as in a dialog: Tab, Shift+Tab and the arrows move the
    // focus, Enter and Space click the focused button, Esc does nothing.
    // Returns true when it has dealt with msg.
    bool keyboard(MSG &msg);

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    void clicked(HWND control);
    void display(const reader::Outcome &outcome);

    HWND m_window = nullptr;
    HBRUSH m_face = nullptr;
    std::vector<HFONT> m_fonts;
};

extern TForm1 *Form1;

#endif  // RWRF_WIN_H
