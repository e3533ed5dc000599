// The simulated board's command line: its options, its help and its version.
#include "options.h"

#include "carduid.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>

#ifndef RFBOARD_VERSION
// Used in the --version line when the build gives no version.
#define RFBOARD_VERSION "unknown"
#endif

namespace rfboard {

namespace {

// Printed as it stands by -h and --help; its list of log lines and exit statuses is plain text and
// has to be kept in step with the code that produces them.
const char kHelp[] = "Usage: rfboard [OPTION]...\n"
                     "Run the reader's firmware on a simulated board: an ATmega328P at 16 MHz in\n"
                     "simavr, its serial line on a pseudo-terminal, an MFRC522 on its SPI, and the\n"
                     "buzzer's pin watched.\n"
                     "\n"
                     "Standard output is the log: its first line is the terminal's path, then one\n"
                     "line per event: \"port opened\", \"port closed\", \"antenna on\", \"antenna off\",\n"
                     "\"mfrc522 reset\", \"card selected 04A1B2C3\", \"tone 1: 2000.0 Hz for 100.00 ms\n"
                     "at 1234.56 ms\" (simulated time), \"board reset\", \"line not at the board's\n"
                     "115200 8N1: N bytes lost\" (or \"the firmware's receiver is off: ...\"),\n"
                     "\"slower than real time\"; at the end,\n"
                     "\"turnaround: N replies, median U us, max V us\" (from a request's last byte\n"
                     "in to its reply's first byte out) and \"simulated S s in W s\".\n"
                     "\n"
                     "Options:\n"
                     "      --firmware=ELF  the firmware to run (default: the one built with it)\n"
                     "      --card=UID      an ISO 14443 A card with this UID, 4 or 7 bytes in hex\n"
                     "                      (such as 04A1B2C3), lies in the field\n"
                     "      --no-chip       no MFRC522 on the SPI: the firmware finds none\n"
                     "      --link=PATH     also make PATH a symbolic link to the terminal; PATH\n"
                     "                      must not exist; removed at exit if still ours\n"
                     "  -h, --help          show this help and exit\n"
                     "      --version       show the version and exit\n"
                     "\n"
                     "SIGUSR1 resets the board (its reset button). It runs until SIGINT, SIGTERM\n"
                     "or SIGHUP.\n"
                     "\n"
                     "Exit status: 0 at a normal end, 1 if it cannot start (no pseudo-terminal, no\n"
                     "firmware, the link cannot be made), 2 for a bad command line, 3 if the\n"
                     "firmware stopped or crashed.\n";

}  // namespace

// Reports a usage error on standard error and exits with status 2; an empty problem prints only
// the hint, for errors getopt_long has already described itself.
[[noreturn]] void badCommandLine(const std::string &problem)
{
    if (!problem.empty())
        std::fprintf(stderr, "rfboard: %s\n", problem.c_str());
    std::fputs("Try 'rfboard --help'.\n", stderr);
    std::exit(2);
}

// Exit status 1, for anything the board needs and cannot get.
[[noreturn]] void cannotStart(const std::string &what)
{
    std::fprintf(stderr, "rfboard: %s\n", what.c_str());
    std::exit(1);
}

Options parse(int argc, char **argv)
{
    // Long-only options get codes from 256 up, past any character value, so none can be mistaken
    // for a short option such as 'h'.
    enum : int { kFirmware = 256, kCard, kNoChip, kLink, kVersion };
    static const option longOptions[] = {
        {"firmware", required_argument, nullptr, kFirmware},
        {"card", required_argument, nullptr, kCard},
        {"no-chip", no_argument, nullptr, kNoChip},
        {"link", required_argument, nullptr, kLink},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long starts its own error messages with argv[0], so it is replaced by a static name
    // that outlives this call; the caller's argv is changed.
    static char name[] = "rfboard";
    argv[0] = name;
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1) {
        switch (c) {
        case kFirmware:
            o.firmware = optarg;
            break;
        case kCard:
            // cardUid is handed badCommandLine, which, if called, ends the program with status 2.
            o.card = cardUid(optarg, badCommandLine);
            break;
        case kNoChip:
            o.chip = false;
            break;
        case kLink:
            // An empty --link= path is refused as a usage error.
            if (!*optarg)
                badCommandLine("--link needs a path");
            o.link = optarg;
            break;
        case 'h':
            std::fputs(kHelp, stdout);
            // Exits 1 rather than 0 when flushing standard output fails, so a help text that could
            // not be written is not reported as success.
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        case kVersion:
            std::fputs("rfboard (rfreader) " RFBOARD_VERSION "\nLicense: MIT.\n", stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        default:
            // Unknown options and missing arguments come back as '?' after getopt_long's own
            // message, so no problem text is added.
            badCommandLine();
        }
    }
    // getopt_long moves operands to the end, so anything from optind on is a stray argument; only
    // the first is named.
    if (optind < argc)
        badCommandLine("unexpected argument " + std::string(argv[optind]));
    // Checked after the loop, so the order of --card and --no-chip on the command line does not
    // matter.
    if (!o.card.empty() && !o.chip)
        badCommandLine("--card needs the MFRC522: a card without --no-chip");
    return o;
}

}  // namespace rfboard
