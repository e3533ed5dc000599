// The stored layout of the main window as a table, for the Win32 window.
// The table itself is made from rwrf.ui at build time (layoutgen.py).
#ifndef LAYOUT_H
#define LAYOUT_H

struct FormLayout {
    const char *caption;
    int left, top, width, height;  // the outer size, frame included
};

enum class ControlKind { Button, Label };

struct FontLayout {
    const char *family;
    int pixelHeight;
    bool bold;
};

struct ControlLayout {
    const char *name;
    ControlKind kind;
    int left, top, width, height;  // in the client area
    const char *caption;
    bool enabled;
    int tabOrder;  // -1: takes no focus
    FontLayout font;
};

#endif  // LAYOUT_H
