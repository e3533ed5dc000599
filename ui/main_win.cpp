/*
 * Win32 entry point: creates and shows the form, then pumps messages, offering each to the form's
 * keyboard handling first.
 */
#include "rwrf_win.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    TForm1 form;
    Form1 = &form;
    if (!form.create(instance))
        return 1;
    form.show(show);

    MSG msg;
    // Stops on WM_QUIT, which the form posts when destroyed, and also on an error return of -1.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (form.keyboard(msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
