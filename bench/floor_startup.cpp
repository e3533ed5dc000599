// The start-up floor: a bare Qt program with the program's eight widgets at
// their places, without the form file, its style sheet or the reader
// library. It runs as the program does, until its window is closed.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

int main(int argc, char *argv[])
{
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
    } buttons[] = {{"Setup Driver", {328, 8, 129, 57}}, {"Connet Reader", {328, 96, 124, 39}},
                   {"Beeper", {328, 142, 124, 39}},     {"Power ON", {328, 188, 124, 39}},
                   {"Power OFF", {328, 235, 124, 39}},  {"Disconnect Reader", {328, 281, 124, 39}},
                   {"EXIT", {328, 328, 124, 39}}};
    for (const auto &b : buttons)
        (new QPushButton(b.text, &window))->setGeometry(b.geometry);
    window.show();
    return app.exec();
}
