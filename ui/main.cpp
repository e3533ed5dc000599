#include "application.h"
#include "rwrf.h"

#include <QFont>

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    // The layout names a font Linux does not have; use the nearest there is.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});

    TForm1 Form1;
    Form1.show();
    return app.exec();
}
