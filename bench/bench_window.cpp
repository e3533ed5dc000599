// The click handler's own cost: QTest::mouseClick on a device button, in
// this process on the offscreen platform, until the status label holds its
// text (no X input, no paint), against the handler's library calls alone,
// the two in turns. What a user sees of a click is bench_desktop's.
#include "application.h"
#include "rfdll.h"
#include "rfdllbinding.h"
#include "rwrf.h"
#include "launch.h"
#include "stats.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace bench;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_window RFEMU WORKDIR\n");
        return 2;
    }
    const std::string link = std::string(argv[2]) + "/window-reader";
    helper(spawn(argv[1], {"--link", link}));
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
        int bytes;  // on the wire, both ways
    };
    const Case cases[] = {
        {"Power ON", form.butWr, [] { turn_on(readerHandle), dv_beep(readerHandle, 1); }, 15 + 16},
        {"Power OFF", form.butRD, [] { turn_off(readerHandle), dv_beep(readerHandle, 1); }, 15 + 16},
        {"Beeper", form.butBeep, [] { dv_beep(readerHandle, 1); }, 16},
    };
    for (const Case &c : cases) {
        const Pairs p = interleave(kRounds,
                                   {[&] { form.lstexesta->setText(QString()); },
                                    [&] {
                                        QTest::mouseClick(c.button, Qt::LeftButton);
                                        return true;
                                    }},
                                   {{}, [&] {
                                        c.alone();
                                        return true;
                                    }});
        const double added = p.medianOfDifferences();
        row(std::string("click handler's own cost, in-process: ") + c.name, figure(p.sideSummary(), "µs"),
            figure(p.floorSummary(), "µs") + " (its library calls)", number(added, "%.1f") + " µs added (paired)",
            realLine(c.bytes), "< 1000 µs added", added < 1000);
    }
    form.close();
    return 0;
}
