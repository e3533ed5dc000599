// Click to status: from a click on a device button to the status label
// holding its text, in-process, against the same library calls alone.
#include "application.h"
#include "rfdll.h"
#include "rwrf.h"
#include "launch.h"
#include "stats.h"

#include <QTest>

using namespace bench;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_window RFEMU WORKDIR\n");
        return 2;
    }
    const std::string link = std::string(argv[2]) + "/window-reader";
    const pid_t reader = spawn(argv[1], {"--link", link});
    if (!waitForPath(link))
        return 1;
    qputenv("RFDLL_PORTS", QByteArray::fromStdString(link));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    TForm1 form;
    form.show();
    QTest::mouseClick(form.butOpen, Qt::LeftButton);
    if (form.lstexesta->text() != "Open com1 OK")
        return 1;

    constexpr int kRounds = 1000;
    struct Case {
        const char *name;
        QPushButton *button;
        void (*alone)();
    };
    const Case cases[] = {
        {"Power ON", form.butWr, [] { turn_on(readerHandle), dv_beep(readerHandle, 1); }},
        {"Power OFF", form.butRD, [] { turn_off(readerHandle), dv_beep(readerHandle, 1); }},
        {"Beeper", form.butBeep, [] { dv_beep(readerHandle, 1); }},
    };
    for (const Case &c : cases) {
        std::vector<double> clicks, calls;
        for (int i = 0; i < kRounds; ++i) {
            form.lstexesta->setText(QString());
            auto start = Clock::now();
            QTest::mouseClick(c.button, Qt::LeftButton);
            clicks.push_back(microseconds(Clock::now() - start));
            start = Clock::now();
            c.alone();
            calls.push_back(microseconds(Clock::now() - start));
        }
        const Summary click = summarise(clicks), call = summarise(calls);
        const double added = click.median - call.median;
        row(std::string("click to status: ") + c.name, figure(click, "µs"), figure(call, "µs") + " (library calls)",
            number(added, "%.1f") + " µs added", "< 1000 µs added", added < 1000);
    }
    form.close();
    stop(reader);
    return 0;
}
