// The program's start-up as far as the first paint of its window: the same
// entry as the program's, ending the process as soon as the window has
// painted once. With -DFLOOR: a bare Qt program with the same eight widgets.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#ifndef FLOOR
#include "application.h"
#include "rwrf.h"
#endif

namespace {

class ExitOnFirstPaint : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            QTimer::singleShot(0, [] { _exit(0); });  // once the paint has been flushed
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char *argv[])
{
    ExitOnFirstPaint exitOnPaint;
#ifdef FLOOR
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Form1");
    window.move(359, 110);
    window.resize(511, 451);
    auto *label = new QLabel(QString(90, ' '), &window);
    label->setGeometry(8, 16, 270, 249);
    const struct {
        const char *text;
        QRect geometry;
    } buttons[] = {{"Setup Driver", {328, 8, 129, 57}},   {"Connet Reader", {328, 96, 124, 39}},
                   {"Beeper", {328, 142, 124, 39}},       {"Power ON", {328, 188, 124, 39}},
                   {"Power OFF", {328, 235, 124, 39}},    {"Disconnect Reader", {328, 281, 124, 39}},
                   {"EXIT", {328, 328, 124, 39}}};
    for (const auto &b : buttons)
        (new QPushButton(b.text, &window))->setGeometry(b.geometry);
    window.installEventFilter(&exitOnPaint);
    window.show();
#else
    Application app(argc, argv);
    TForm1 Form1;
    Form1.installEventFilter(&exitOnPaint);
    Form1.show();
#endif
    return app.exec();
}
