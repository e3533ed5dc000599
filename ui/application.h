// The application object, and its error box.
#ifndef APPLICATION_H
#define APPLICATION_H

#include "programstart.h"

#include <QApplication>

class Application : public QApplication {
public:
    // Also maps the layout's font, which Linux does not have, to the nearest
    // there is, and takes SIGTERM, SIGINT and SIGHUP as a request to close:
    // the windows close as the close box closes them (the reader is
    // released), and so the event loop ends. A signal that comes during a
    // call into the reader library is taken once the call has returned; a
    // second one of the same kind ends the process at once. A write to a
    // pipe that nobody reads (standard error) fails instead of ending it.
    // Without a display it ends the process: one line on standard error
    // ("rwrf: cannot open the display (DISPLAY is not set)", or whatever
    // else kept it from opening one) and exit status 1.
    Application(int &argc, char **argv);
    ~Application() override;

    // The signal that closed the windows, or 0.
    int endingSignal() const { return m_endingSignal; }
    // After the event loop: ends the process by the signal that ended the
    // loop, as it would have ended without the program's handler, so that
    // whoever sent it sees it so. Returns only when no signal did.
    void endAsSignalled() const;

    // The last resort: an exception that escaped an event handler after all
    // is shown in the error box, and the program runs on. The window's own
    // handlers never let one get this far (formcore.h): past Qt's code an
    // exception is undefined behaviour.
    bool notify(QObject *receiver, QEvent *event) override;

private:
    void takeSignals();

    int m_endingSignal = 0;
};

// rwrf's name, usage and options.
const programstart::Program &rwrfProgram();

// The application-wide error box: message, and the program runs on.
void showErrorBox(const QString &message);

#endif  // APPLICATION_H
