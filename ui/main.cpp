#include "application.h"
#include "readerops.h"
#include "rwrf.h"

int main(int argc, char *argv[])
{
    if (const std::optional<int> status = programstart::checkCommandLine(argc, argv, rwrfProgram()))
        return *status;
    Application app(argc, argv);
    // The toolkit ends the process with exit() when the X server goes away
    // (the session ends, a remote display drops): the reader's port is given
    // back then too.
    reader::releaseAtExit();

    TForm1 Form1;
    Form1.show();
    const int code = app.exec();
    app.endAsSignalled();
    return code;
}
