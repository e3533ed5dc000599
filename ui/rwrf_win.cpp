#include "rwrf_win.h"

#include "layout_table.h"

#include <algorithm>
#include <iterator>

TForm1 *Form1 = nullptr;

namespace {

constexpr char kWindowClass[] = "TForm1";
constexpr char kApplicationClass[] = "rwrfApplication";
// A control's identifier is this plus its index in the stored layout.
constexpr int kFirstId = 100;
// The window procedure of the system's BUTTON class, which buttonProc wraps.
WNDPROC g_buttonClassProc = nullptr;

// The application's title: the executable's file name without its
// extension, as the platform names a program.
std::string applicationTitle()
{
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string name(path, n);
    name.erase(0, name.find_last_of("\\/:") + 1);
    if (const std::size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

}  // namespace

TForm1::~TForm1()
{
    if (m_application)
        DestroyWindow(m_application);
    for (HFONT font : m_fonts)
        DeleteObject(font);
    if (m_face)
        DeleteObject(m_face);
}

bool TForm1::create(HINSTANCE instance)
{
    m_face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    WNDCLASSA wc{};
    wc.lpfnWndProc = &TForm1::windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    RegisterClassA(&wc);
    WNDCLASSA app{};
    app.lpfnWndProc = &TForm1::applicationProc;
    app.hInstance = instance;
    app.lpszClassName = kApplicationClass;
    RegisterClassA(&app);

    // The application's window owns the form. An owned window has no taskbar
    // button, so the taskbar shows the application's, with its title, and
    // the form's title bar shows the form's caption. It has no size, so that
    // nothing else of it is ever seen.
    m_title = applicationTitle();
    m_application = CreateWindowExA(
        0, kApplicationClass, m_title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
        GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0, nullptr, nullptr, instance, this);
    if (!m_application)
        return false;

    // CreateWindow takes the outer size, frame included, as the layout has it.
    m_window =
        CreateWindowExA(0, kWindowClass, kFormLayout.caption, WS_OVERLAPPEDWINDOW, kFormLayout.left, kFormLayout.top,
                        kFormLayout.width, kFormLayout.height, m_application, nullptr, instance, this);
    if (!m_window)
        return false;

    if (!createControls(instance))
        return false;
    // The focus starts on the first enabled button in tab order.
    restoreFocus();
    return true;
}

bool TForm1::createControls(HINSTANCE instance)
{
    // Buttons in tab order, which the dialog manager follows; the label last.
    std::vector<int> order(std::size(kControlLayout));
    for (int i = 0; i < int(order.size()); ++i)
        order[i] = i;
    const auto rank = [](int i) { return kControlLayout[i].tabOrder < 0 ? 1000 : kControlLayout[i].tabOrder; };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rank(a) < rank(b); });
    m_controls.assign(order.size(), nullptr);
    for (const int i : order) {
        const ControlLayout &c = kControlLayout[i];
        const bool button = c.kind == ControlKind::Button;
        const DWORD style = WS_CHILD | WS_VISIBLE |
                            (button ? BS_PUSHBUTTON | WS_TABSTOP : SS_LEFTNOWORDWRAP | SS_NOPREFIX) |
                            (c.enabled ? 0 : WS_DISABLED);
        HWND control =
            CreateWindowExA(0, button ? "BUTTON" : "STATIC", c.caption, style, c.left, c.top, c.width, c.height,
                            m_window, reinterpret_cast<HMENU>(INT_PTR(kFirstId + i)), instance, nullptr);
        if (!control)
            return false;
        HFONT font = CreateFontA(-c.font.pixelHeight, 0, 0, 0, c.font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, c.font.family);
        m_fonts.push_back(font);
        SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        m_controls[i] = control;
        if (button)
            g_buttonClassProc = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TForm1::buttonProc)));
        else
            m_label = control;
    }
    return true;
}

// The focus goes back to the control that had it when the form was last
// active, as in a dialog: the first enabled button in tab order if there is
// none (or it has been disabled since).
void TForm1::restoreFocus()
{
    if (!m_focus || !IsWindowEnabled(m_focus))
        m_focus = GetNextDlgTabItem(m_window, nullptr, FALSE);
    if (m_focus)
        SetFocus(m_focus);
}

void TForm1::show(int how)
{
    ShowWindow(m_application, SW_SHOWNOACTIVATE);  // for its taskbar button
    ShowWindow(m_window, how);
}

HWND TForm1::control(std::string_view name) const
{
    for (std::size_t i = 0; i < m_controls.size(); ++i)
        if (kControlLayout[i].name == name)
            return m_controls[i];
    return nullptr;
}

bool TForm1::keyboard(MSG &msg)
{
    if (msg.hwnd != m_window && !IsChild(m_window, msg.hwnd))
        return false;
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE)
        return true;  // does nothing
    // Tab and the arrows move along the tab order; Shift+Tab, Up and Left
    // back. The form does it itself, rather than leave Tab to the dialog
    // manager, which would also give the default look a place of its own
    // (see buttonProc).
    if (msg.message == WM_KEYDOWN && (msg.wParam == VK_TAB || msg.wParam == VK_DOWN || msg.wParam == VK_RIGHT ||
                                      msg.wParam == VK_UP || msg.wParam == VK_LEFT)) {
        const BOOL back =
            msg.wParam == VK_UP || msg.wParam == VK_LEFT || (msg.wParam == VK_TAB && GetKeyState(VK_SHIFT) < 0);
        if (HWND next = GetNextDlgTabItem(m_window, GetFocus(), back))
            SetFocus(next);
        return true;
    }
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) {
        // Only buttons take the focus here.
        HWND focus = GetFocus();
        if (focus && IsChild(m_window, focus) && focus != m_label)
            SendMessageA(focus, BM_CLICK, 0, 0);
        return true;
    }
    return IsDialogMessageA(m_window, &msg);
}

void TForm1::setStatus(const std::string &text) { SetWindowTextA(m_label, text.c_str()); }
void TForm1::setButtonEnabled(std::string_view button, bool enabled) { EnableWindow(control(button), enabled); }
void TForm1::requestClose() { PostMessageA(m_window, WM_CLOSE, 0, 0); }  // as the close box does
void TForm1::showError(const std::string &message)
{
    MessageBoxA(m_window, message.c_str(), m_title.c_str(), MB_OK | MB_ICONERROR);
}

LRESULT TForm1::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND: {
        const int index = LOWORD(wParam) - kFirstId;
        if (HIWORD(wParam) == BN_CLICKED && lParam && index >= 0 && index < int(m_controls.size()))
            if (const form::Command *command = form::commandFor(kControlLayout[index].name))
                form::click(*this, *command);
        return 0;  // IDOK and IDCANCEL from the dialog manager do nothing
    }
    case WM_ACTIVATE:
        // Another window (another program's, the error box, the installer)
        // takes the foreground and gives it back: keep the focused control,
        // and give it the focus again, rather than leaving the focus on the
        // form itself, where Enter and Space do nothing.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(m_window, focus))
                m_focus = focus;
        } else if (!HIWORD(wParam)) {  // not while minimised
            restoreFocus();
        }
        return 0;
    case WM_SETFOCUS:  // the form itself has the focus: hand it on
        restoreFocus();
        return 0;
    case WM_CTLCOLORSTATIC:
        // The label paints its whole rectangle in the window's colour.
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(m_face);
    case WM_SYSCOMMAND:
        // Minimising goes through the application's window, which has the
        // taskbar button; the form is hidden meanwhile, and comes back when
        // the application's window is restored.
        if ((wParam & 0xFFF0) == SC_MINIMIZE) {
            ShowWindow(m_application, SW_MINIMIZE);
            ShowWindow(m_window, SW_HIDE);
            return 0;
        }
        return DefWindowProcA(m_window, message, wParam, lParam);
    case WM_CLOSE:  // EXIT, the close box, Alt+F4, the system menu, the taskbar
        // FormClose; if that fails, the window stays open.
        if (form::formClose(*this))
            DestroyWindow(m_window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(m_window, message, wParam, lParam);
    }
}

LRESULT TForm1::handleApplication(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SETFOCUS:
        // The taskbar button was clicked: activate the form, or the box it
        // is showing.
        SetActiveWindow(GetLastActivePopup(m_window));
        return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_RESTORE && IsIconic(m_application)) {
            DefWindowProcA(m_application, message, wParam, lParam);
            ShowWindow(m_window, SW_SHOW);
            return 0;
        }
        return DefWindowProcA(m_application, message, wParam, lParam);
    case WM_CLOSE:  // "Close window" on the taskbar button: as the form's close box
        PostMessageA(m_window, WM_CLOSE, 0, 0);
        return 0;
    default:
        return DefWindowProcA(m_application, message, wParam, lParam);
    }
}

TForm1 *TForm1::formOf(HWND window, UINT message, LPARAM lParam, HWND TForm1::*handle)
{
    if (message == WM_NCCREATE) {
        auto *form = static_cast<TForm1 *>(reinterpret_cast<CREATESTRUCTA *>(lParam)->lpCreateParams);
        form->*handle = window;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    return reinterpret_cast<TForm1 *>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

LRESULT CALLBACK TForm1::applicationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    TForm1 *const form = formOf(window, message, lParam, &TForm1::m_application);
    if (!form || !form->m_window)
        return DefWindowProcA(window, message, wParam, lParam);
    return form->handleApplication(message, wParam, lParam);
}

// No button is the default button: only the focused one answers Enter. So
// the default look goes with the focus, whichever way it moves (Tab, the
// arrows, a click, the form's activation); the dialog manager would leave it
// behind on a click.
LRESULT CALLBACK TForm1::buttonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam)
{
    const LRESULT result = CallWindowProcA(g_buttonClassProc, button, message, wParam, lParam);
    if (message == WM_SETFOCUS || message == WM_KILLFOCUS)
        SendMessageA(button, BM_SETSTYLE, message == WM_SETFOCUS ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
    return result;
}

// The core's handlers let no exception out (formcore.h); this is the last
// resort, so that none unwinds into the system's code either.
LRESULT CALLBACK TForm1::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    TForm1 *const form = formOf(window, message, lParam, &TForm1::m_window);
    if (!form)
        return DefWindowProcA(window, message, wParam, lParam);
    LRESULT result = 0;
    if (const auto error = form::guarded([&] { result = form->handle(message, wParam, lParam); }))
        form->showError(*error);
    return result;
}
