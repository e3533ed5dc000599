#include "rwrf_win.h"

#include "driversetup.h"
#include "layout_table.h"
#include "readerops.h"

#include <algorithm>
#include <cstring>
#include <exception>

TForm1 *Form1 = nullptr;

namespace {

constexpr char kWindowClass[] = "TForm1";

// Which field each control of the stored layout goes to.
struct Field {
    const char *name;
    HWND TForm1::*member;
};
constexpr Field kFields[] = {
    {"butWr", &TForm1::butWr},     {"butRD", &TForm1::butRD},       {"lstexesta", &TForm1::lstexesta},
    {"butExit", &TForm1::butExit}, {"butBeep", &TForm1::butBeep},   {"butClose", &TForm1::butClose},
    {"butOpen", &TForm1::butOpen}, {"Button1", &TForm1::Button1},
};

HWND TForm1::*fieldFor(const char *name)
{
    for (const Field &f : kFields)
        if (std::strcmp(f.name, name) == 0)
            return f.member;
    return nullptr;
}

}  // namespace

TForm1::~TForm1()
{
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

    // CreateWindow takes the outer size, frame included, as the layout has it.
    m_window = CreateWindowExA(0, kWindowClass, kFormLayout.caption, WS_OVERLAPPEDWINDOW, kFormLayout.left,
                               kFormLayout.top, kFormLayout.width, kFormLayout.height, nullptr, nullptr, instance,
                               this);
    if (!m_window)
        return false;

    // Buttons in tab order, which the dialog manager follows; the label last.
    std::vector<const ControlLayout *> order;
    for (const ControlLayout &c : kControlLayout)
        order.push_back(&c);
    std::stable_sort(order.begin(), order.end(), [](const ControlLayout *a, const ControlLayout *b) {
        return (a->tabOrder < 0 ? 1000 : a->tabOrder) < (b->tabOrder < 0 ? 1000 : b->tabOrder);
    });
    int id = 100;
    for (const ControlLayout *c : order) {
        const bool button = c->kind == ControlKind::Button;
        const DWORD style = WS_CHILD | WS_VISIBLE |
                            (button ? BS_PUSHBUTTON | WS_TABSTOP : SS_LEFTNOWORDWRAP | SS_NOPREFIX) |
                            (c->enabled ? 0 : WS_DISABLED);
        HWND control = CreateWindowExA(0, button ? "BUTTON" : "STATIC", c->caption, style, c->left, c->top,
                                       c->width, c->height, m_window, reinterpret_cast<HMENU>(INT_PTR(id++)),
                                       instance, nullptr);
        if (!control)
            return false;
        HFONT font = CreateFontA(-c->font.pixelHeight, 0, 0, 0, c->font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                                 FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, c->font.family);
        m_fonts.push_back(font);
        SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if (HWND TForm1::*field = fieldFor(c->name))
            this->*field = control;
    }
    // Focus on the first enabled button in tab order.
    for (const ControlLayout *c : order)
        if (c->kind == ControlKind::Button && c->enabled) {
            SetFocus(this->*fieldFor(c->name));
            break;
        }
    return true;
}

bool TForm1::keyboard(MSG &msg)
{
    if (msg.hwnd != m_window && !IsChild(m_window, msg.hwnd))
        return false;
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE)
        return true;  // does nothing
    // The arrows move along the tab order too, as Tab and Shift+Tab do.
    if (msg.message == WM_KEYDOWN && (msg.wParam == VK_DOWN || msg.wParam == VK_RIGHT || msg.wParam == VK_UP ||
                                      msg.wParam == VK_LEFT)) {
        const BOOL back = msg.wParam == VK_UP || msg.wParam == VK_LEFT;
        if (HWND next = GetNextDlgTabItem(m_window, GetFocus(), back))
            SetFocus(next);
        return true;
    }
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) {
        // Only buttons take the focus here.
        HWND focus = GetFocus();
        if (focus && IsChild(m_window, focus) && focus != lstexesta)
            SendMessageA(focus, BM_CLICK, 0, 0);
        return true;
    }
    return IsDialogMessageA(m_window, &msg);
}

void TForm1::display(const reader::Outcome &outcome)
{
    if (outcome.status)
        SetWindowTextA(lstexesta, outcome.status->c_str());
    if (outcome.buttons != reader::DeviceButtons::Unchanged) {
        const BOOL enable = outcome.buttons == reader::DeviceButtons::Enable;
        for (HWND button : {butWr, butRD, butBeep})
            EnableWindow(button, enable);
    }
}

void TForm1::butOpenClick() { display(reader::connect()); }
void TForm1::butWrClick() { display(reader::powerOn()); }
void TForm1::butRDClick() { display(reader::powerOff()); }
void TForm1::butBeepClick() { display(reader::beep()); }
void TForm1::butCloseClick() { display(reader::disconnect()); }
void TForm1::butExitClick() { PostMessageA(m_window, WM_CLOSE, 0, 0); }  // as the close box does
void TForm1::Button1Click() { setup::launchDriverSetup(); }
void TForm1::FormClose() { reader::release(); }

void TForm1::clicked(HWND control)
{
    if (control == butOpen)
        butOpenClick();
    else if (control == butWr)
        butWrClick();
    else if (control == butRD)
        butRDClick();
    else if (control == butBeep)
        butBeepClick();
    else if (control == butClose)
        butCloseClick();
    else if (control == butExit)
        butExitClick();
    else if (control == Button1)
        Button1Click();
}

LRESULT TForm1::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && lParam)
            clicked(reinterpret_cast<HWND>(lParam));
        return 0;  // IDOK and IDCANCEL from the dialog manager do nothing
    case WM_CTLCOLORSTATIC:
        // The label paints its whole rectangle in the window's colour.
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(m_face);
    case WM_CLOSE:  // EXIT, the close box, Alt+F4, the system menu, the taskbar
        FormClose();
        DestroyWindow(m_window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(m_window, message, wParam, lParam);
    }
}

// An exception that escapes a handler is shown in a message box, and the
// program runs on.
LRESULT CALLBACK TForm1::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto *form = static_cast<TForm1 *>(reinterpret_cast<CREATESTRUCTA *>(lParam)->lpCreateParams);
        form->m_window = window;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto *form = reinterpret_cast<TForm1 *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (!form)
        return DefWindowProcA(window, message, wParam, lParam);
    try {
        return form->handle(message, wParam, lParam);
    } catch (const std::exception &e) {
        MessageBoxA(window, e.what(), "rwrf", MB_OK | MB_ICONERROR);
    } catch (...) {
        MessageBoxA(window, "An unknown error occurred.", "rwrf", MB_OK | MB_ICONERROR);
    }
    return 0;
}
