// The main window, Form1, as a plain Win32 window: the same controls and
// stored layout as the Qt window (rwrf.h), built from the table that
// layoutgen.py makes from rwrf.ui; what the buttons do is the window-neutral
// core's (formcore.h).
#ifndef RWRF_WIN_H
#define RWRF_WIN_H

#include "formcore.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

class TForm1 : private form::Window {
public:
    ~TForm1();

    // Builds the application's window and the form, from the stored layout;
    // false if Windows refused.
    bool create(HINSTANCE instance);
    // Shows both, the form as WinMain's show says.
    void show(int how);
    HWND window() const { return m_window; }
    // The keyboard, as in a dialog: Tab, Shift+Tab and the arrows move the
    // focus, Enter and Space click the focused button, Esc does nothing.
    // Returns true when it has dealt with msg.
    bool keyboard(MSG &msg);

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK buttonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK applicationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // The form that window belongs to, or null before it is known: the
    // window's first message, WM_NCCREATE, brings it, and puts the window in
    // the form's member handle.
    static TForm1 *formOf(HWND window, UINT message, LPARAM lParam, HWND TForm1::*handle);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handleApplication(UINT message, WPARAM wParam, LPARAM lParam);
    void restoreFocus();
    // The buttons and the label, in tab order, each with its font.
    bool createControls(HINSTANCE instance);
    HWND control(std::string_view name) const;

    void setStatus(const std::string &text) override;
    void setButtonEnabled(std::string_view button, bool enabled) override;
    void requestClose() override;
    void showError(const std::string &message) override;

    std::string m_title;           // the application's: the executable's file name, less ".exe"
    HWND m_application = nullptr;  // owns the form; the taskbar shows it, with m_title
    HWND m_window = nullptr;
    HWND m_label = nullptr;
    HWND m_focus = nullptr;        // the control that had the focus when the form was last active
    std::vector<HWND> m_controls;  // in the order of the stored layout
    HBRUSH m_face = nullptr;
    std::vector<HFONT> m_fonts;
};

extern TForm1 *Form1;

#endif  // RWRF_WIN_H
