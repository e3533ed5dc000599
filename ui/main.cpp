#include "application.h"
#include "rwrf.h"

int main(int argc, char *argv[])
{
    Application app(argc, argv);

    TForm1 Form1;
    Form1.show();
    const int code = app.exec();
    app.endAsSignalled();
    return code;
}
