// The click floor: the program's window, from the same form file and with
// the same application object, whose buttons do the program's exchanges
// with the reader straight from the click handler: no reader library, no
// reader operations. "Connet Reader" opens the first port of RFDLL_PORTS and
// identifies the reader there; Power ON is power on then beep, Power OFF
// power off then beep, each setting the label to the program's text.
//
// bench_click_floor [X Y]: the window opens at X, Y instead of the form's
// place, so that it can sit beside the program's own.
#include "application.h"
#include "ptyfloor.h"
#include "ui_rwrf.h"

#include <QPushButton>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int gLine = -1;
std::uint16_t gSeq = 0;

std::uint16_t crc16(const std::vector<std::uint8_t> &bytes, std::size_t from)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        crc ^= std::uint16_t(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x8000 ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

// One request and its reply, within 200 ms. True if the reply's status is
// done.
bool exchange(std::uint8_t command, const std::vector<std::uint8_t> &payload = {})
{
    if (gLine < 0)
        return false;
    ++gSeq;
    std::vector<std::uint8_t> frame{0xA5, std::uint8_t(payload.size()), std::uint8_t(gSeq >> 8), std::uint8_t(gSeq),
                                    command};
    frame.insert(frame.end(), payload.begin(), payload.end());
    const std::uint16_t crc = crc16(frame, 1);
    frame.push_back(std::uint8_t(crc >> 8));
    frame.push_back(std::uint8_t(crc));
    if (::write(gLine, frame.data(), frame.size()) != ssize_t(frame.size()))
        return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::uint8_t reply[64];
    std::size_t have = 0;
    while (have < 2 || have < std::size_t(reply[1]) + 7) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{gLine, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1)
            return false;
        const ssize_t n = ::read(gLine, reply + have, sizeof reply - have);
        if (n > 0)
            have += std::size_t(n);
        if (have == sizeof reply)
            return false;
    }
    return reply[5] == 0;
}

bool openLine()
{
    const char *ports = std::getenv("RFDLL_PORTS");
    if (!ports)
        return false;
    const std::string path = std::string(ports).substr(0, std::string(ports).find(':'));
    gLine = bench::openRawLine(path.c_str());
    return gLine >= 0 && exchange(0x01);
}

void closeLine()
{
    if (gLine >= 0)
        ::close(gLine);
    gLine = -1;
}

}  // namespace

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    QWidget window;
    Ui::TForm1 form;
    form.setupUi(&window);
    window.move(argc >= 3 ? std::atoi(argv[1]) : window.x(), argc >= 3 ? std::atoi(argv[2]) : window.y());

    const auto devices = [&](bool on) {
        for (QPushButton *b : {form.butWr, form.butRD, form.butBeep})
            b->setEnabled(on);
    };
    QObject::connect(form.butOpen, &QPushButton::clicked, [&] {
        closeLine();
        const bool found = openLine();
        form.lstexesta->setText(found ? "Open com1 OK" : "Open COMx error");
        if (found)
            devices(true);
    });
    QObject::connect(form.butWr, &QPushButton::clicked, [&] {
        const bool done = exchange(0x10);
        exchange(0x20, {1});
        form.lstexesta->setText(done ? " Power ON OK " : " Power ON error ");
    });
    QObject::connect(form.butRD, &QPushButton::clicked, [&] {
        const bool done = exchange(0x11);
        exchange(0x20, {1});
        form.lstexesta->setText(done ? " Power OFF OK " : " Power OFF error ");
    });
    QObject::connect(form.butBeep, &QPushButton::clicked, [] { exchange(0x20, {1}); });
    QObject::connect(form.butClose, &QPushButton::clicked, [&] {
        closeLine();
        devices(false);
    });
    QObject::connect(form.butExit, &QPushButton::clicked, [&] { window.close(); });
    window.show();
    const int result = app.exec();
    closeLine();
    return result;
}
