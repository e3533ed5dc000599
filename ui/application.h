// The application object. An exception that escapes an event handler (for
// instance one thrown inside the reader library) ends up here: its message
// is shown in a message box, and the program runs on.
#ifndef APPLICATION_H
#define APPLICATION_H

#include <QApplication>

class Application : public QApplication {
public:
    // Also maps the layout's font, which Linux does not have, to the nearest
    // there is.
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

#endif  // APPLICATION_H
