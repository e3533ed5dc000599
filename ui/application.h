// The application object, and its error box.
#ifndef APPLICATION_H
#define APPLICATION_H

#include <QApplication>

class Application : public QApplication {
public:
    // Also maps the layout's font, which Linux does not have, to the nearest
    // there is.
    Application(int &argc, char **argv);

    // The last resort: an exception that escaped an event handler after all
    // is shown in the error box, and the program runs on. The window's own
    // handlers never let one get this far (formcore.h): past Qt's code an
    // exception is undefined behaviour.
    bool notify(QObject *receiver, QEvent *event) override;
};

// The application-wide error box: message, and the program runs on.
void showErrorBox(const QString &message);

#endif  // APPLICATION_H
