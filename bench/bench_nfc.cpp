// A PN532 through the real librfdll.so, which drives it with libnfc in its
// NFC bridge (a process of its own), on the virtual PN532: connects against
// libnfc's own open of the same chip, and behind silent ports against the
// deadline; the RF field's round trip against the same libnfc calls made in
// this process on a second virtual chip, against our own protocol's command
// and against a bare exchange of the same sizes on a pseudo-terminal pair.
#include "rfdll.h"
#include "connect.h"
#include "launch.h"
#include "ptyfloor.h"
#include "socketfloor.h"
#include "stats.h"

#include <nfc/nfc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <termios.h>

using namespace bench;

namespace {

constexpr int kDeadlineMs = 200;  // the library's default

// What the last timed call opened, the library's connection or libnfc's
// own; closed again untimed before the next call of either kind.
int32_t gConnected = 0;
nfc_context *gContext = nullptr;
nfc_device *gDevice = nullptr;

void closeAll()
{
    if (gConnected > 0)
        closecomm(gConnected);
    gConnected = 0;
    if (gDevice)
        nfc_close(gDevice);
    if (gContext)
        nfc_exit(gContext);
    gDevice = nullptr;
    gContext = nullptr;
}

Timed connectTo(const std::vector<std::string> &candidates, int expectPort)
{
    return bench::connectTo(candidates, expectPort, gConnected, closeAll, "bench_nfc");
}

// libnfc's own open of the chip, as a program that uses libnfc does it: a
// context, then the device.
Timed libnfcOpen(const std::string &path)
{
    return {closeAll, [connstring = "pn532_uart:" + path] {
                nfc_init(&gContext);
                nfc_connstring text{};
                std::strncpy(text, connstring.c_str(), sizeof text - 1);
                gDevice = gContext ? nfc_open(gContext, text) : nullptr;
                if (!gDevice)
                    std::fprintf(stderr, "bench_nfc: libnfc did not open %s\n", connstring.c_str());
                return gDevice != nullptr;
            }};
}

// A row without a goal of its own: figures to compare.
void plainRow(const std::string &what, const std::string &value, const std::string &floor, const std::string &ratio,
              const std::string &realLine)
{
    std::printf("| %s | %s | %s | %s | %s | - | - |\n", what.c_str(), value.c_str(), floor.c_str(), ratio.c_str(),
                realLine.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_nfc RFEMU WORKDIR\n");
        return 2;
    }
    const std::string emu = argv[1], work = argv[2];
    unsetenv("RFDLL_TRACE");
    unsetenv("RFDLL_TIMEOUT_MS");
    setenv("LIBNFC_LOG_LEVEL", "0", 1);

    const std::string chip = work + "/pn532", chip2 = work + "/pn532-in-process", ours = work + "/ours";
    helper(spawn(emu, {"--pn532", "--link", chip}));
    helper(spawn(emu, {"--pn532", "--link", chip2}));
    helper(spawn(emu, {"--link", ours}));
    constexpr int kSilent = 8;
    std::vector<std::string> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(work + "/nfc-silent" + std::to_string(i));
        helper(spawn(emu, {"--silent", "--link", silent.back()}));
    }
    for (const auto &l : silent)
        if (!waitForPath(l))
            return 1;
    if (!waitForPath(chip) || !waitForPath(chip2) || !waitForPath(ours))
        return 1;

    // The chip alone: auto_open (our probe, then libnfc's open) against
    // libnfc's open by itself.
    {
        const Pairs us = interleave(40, connectTo({chip}, 0), libnfcOpen(chip));
        closeAll();
        Pairs ms;
        for (std::size_t i = 0; i < us.side.size(); ++i)
            ms.add(us.side[i] / 1000, us.floor[i] / 1000);
        plainRow("libnfc: nfc_init and nfc_open of the virtual PN532, by themselves",
                 figure(ms.floorSummary(), "ms", "%.2f"), "-", "-", "-");
        row("connect: PN532 alone (" + number(ms.medianOfDifferences(), "%.2f") +
                " ms more than libnfc's open, paired: the port checks, the probe and starting the NFC bridge)",
            figure(ms.sideSummary(), "ms", "%.2f"), figure(ms.floorSummary(), "ms", "%.2f") + " (libnfc's open)",
            ratios(ms), "-", "≤ 1.15", ms.ratioOfMedians() <= 1.15);
    }

    // Behind silent ports: one deadline for all of them, then libnfc's open.
    {
        std::vector<std::string> ports = silent;
        ports.push_back(chip);
        auto samples = rotate(10, {connectTo(ports, kSilent)});
        closeAll();
        for (double &us : samples[0])
            us /= 1000;
        const Summary s = summarise(samples[0]);
        const double goal = 2 * kDeadlineMs * 1.10;
        row("connect: PN532 behind " + std::to_string(kSilent) + " silent ports", figure(s, "ms", "%.2f"),
            number(kDeadlineMs, "%.0f") + " ms (the deadline)", number(s.median / kDeadlineMs), "-",
            "≤ " + number(goal, "%.0f") + " ms (2 deadlines + 10 %)", s.median <= goal);
    }

    // The RF field on and off through the library (libnfc in the NFC
    // bridge), in turns with the same libnfc calls made in this process, on
    // a second chip (the command timeout set, then the field switched), and
    // with a bare round trip of the bridge's message sizes over a socket
    // pair (a request of 6 bytes, a reply of 11: the code and "Success").
    {
        setenv("RFDLL_PORTS", chip.c_str(), 1);
        int32_t port = 0;
        const int32_t nfc = auto_open(&port);
        nfc_context *context = nullptr;
        nfc_init(&context);
        nfc_connstring text{};
        std::strncpy(text, ("pn532_uart:" + chip2).c_str(), sizeof text - 1);
        nfc_device *device = context ? nfc_open(context, text) : nullptr;
        if (nfc <= 0 || !device)
            return 1;
        SocketFloor socket(6, 11);
        int n = 0, m = 0;
        const auto samples =
            rotate(2000, {{{}, [&] { return (++n % 2 ? turn_on(nfc) : turn_off(nfc)) == 0; }},
                          {{},
                           [&] {
                               return nfc_device_set_property_int(device, NP_TIMEOUT_COMMAND, kDeadlineMs) == 0 &&
                                      nfc_device_set_property_bool(device, NP_ACTIVATE_FIELD, ++m % 2) == 0;
                           }},
                          {{}, [&] { return socket.exchange(); }}});
        closecomm(nfc);
        nfc_close(device);
        nfc_exit(context);
        const Pairs p{samples[0], samples[1]};
        const Summary bare = summarise(samples[2]);
        // What the bridge costs beyond the hop to another process that it
        // is: against the libnfc calls and the bare round trip together.
        const double beyondHop = p.sideSummary().median / (p.floorSummary().median + bare.median);
        row("command: RF field on/off through the NFC bridge (" + number(p.medianOfDifferences(), "%.1f") +
                " µs added, paired; a bare round trip of its messages over a socket pair: " + figure(bare, "µs") +
                "; against the libnfc calls and that round trip together: " + number(beyondHop) + ")",
            figure(p.sideSummary(), "µs"), figure(p.floorSummary(), "µs") + " (the same libnfc calls in this process)",
            ratios(p), "-", "≤ 1.3", p.ratioOfMedians() <= 1.3);
    }

    // The RF field on and off through libnfc, in turns with our own
    // protocol's power on and off and with the floor of the PN532's
    // exchange: RFConfiguration out (11 bytes), ACK and reply back (6 + 9).
    {
        setenv("RFDLL_PORTS", chip.c_str(), 1);
        int32_t port = 0;
        const int32_t nfc = auto_open(&port);
        setenv("RFDLL_PORTS", ours.c_str(), 1);
        const int32_t own = auto_open(&port);
        if (nfc <= 0 || own <= 0)
            return 1;
        PtyFloor pty;
        constexpr int kOut = 11, kBack = 15;
        int n = 0, o = 0;
        const auto samples = rotate(2000, {{{}, [&] { return (++n % 2 ? turn_on(nfc) : turn_off(nfc)) == 0; }},
                                           {{}, [&] { return (++o % 2 ? turn_on(own) : turn_off(own)) == 0; }},
                                           {{}, [&] { return pty.exchange(kOut, kBack); }}});
        closecomm(nfc);
        closecomm(own);
        const Pairs vsFloor{samples[0], samples[2]}, vsOurs{samples[0], samples[1]};
        plainRow("command: RF field on/off round trip through libnfc (against our protocol: " + ratios(vsOurs) +
                     ", our power on/off " + number(vsOurs.floorSummary().median, "%.1f") + " µs)",
                 figure(vsFloor.sideSummary(), "µs"),
                 figure(vsFloor.floorSummary(), "µs") + " (the same sizes on the pty pair)", ratios(vsFloor),
                 realLine(kOut + kBack));
    }
    return 0;
}
