// The virtual reader's command line: its options, its help and its version.
#include "options.h"

#include "carduid.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>

#ifndef RFEMU_VERSION
// A build that gives no version gets this one; it is pasted into the --version text.
#define RFEMU_VERSION "unknown"
#endif

namespace rfemu {

namespace {

// Nothing ties this text to kLongOptions, numbered() or check(), so an option or range changed
// there must be changed here too.
const char kHelp[] = "Usage: rfemu [OPTION]...\n"
                     "Play an RF reader on a pseudo-terminal, so that the reader library and the\n"
                     "program run without hardware. The reader speaks our own protocol and answers\n"
                     "identify, power on, power off and beep (and with --card, the card command);\n"
                     "with --pn532 it plays a PN532 NFC\n"
                     "controller on its HSU line instead.\n"
                     "\n"
                     "Standard output is the log: its first line is the terminal's path (such as\n"
                     "/dev/pts/3), then one line per event: \"port opened\" and \"port closed\" as a\n"
                     "host opens and closes the terminal; one line per request, such as\n"
                     "\"identify\", \"power on (was on)\", \"beep 3\", \"power off refused\" or\n"
                     "\"identify (late reply)\"; \"reply dropped: line full\" when a host that does\n"
                     "not read has left no room (the reader keeps up to 4 KiB of replies for it);\n"
                     "and \"hang up\" before a hang-up. Errors go to standard error.\n"
                     "A PN532 logs one line per command, such as \"sam configuration normal\",\n"
                     "\"line test\", \"firmware version\", \"rf field on\", \"rf field off\",\n"
                     "\"power down\" or \"in list passive target 106 kbps type A: no target\"\n"
                     "(\"...: card 04A1B2C3\" with a card); also \"wake up\", \"asleep: N bytes\n"
                     "ignored\", \"abort\" (an ACK from the host), \"nack (reply sent again)\",\n"
                     "\"frame with a bad checksum ignored\" and \"line not at 115200 8N1: N bytes\n"
                     "lost\".\n"
                     "\n"
                     "Options:\n"
                     "      --pn532              play a PN532 at 115200 baud 8N1: its frames, ACK,\n"
                     "                           NACK and error frame, the HSU wake-up (it starts\n"
                     "                           asleep, and sleeps again after PowerDown), and the\n"
                     "                           commands Diagnose, GetFirmwareVersion,\n"
                     "                           GetGeneralStatus, ReadRegister, WriteRegister,\n"
                     "                           SetParameters, SAMConfiguration, PowerDown,\n"
                     "                           RFConfiguration, InListPassiveTarget,\n"
                     "                           InCommunicateThru, InDeselect and InRelease;\n"
                     "                           without --card its field is empty\n"
                     "      --usb=KIND           play the PN532 behind a USB NFC reader instead, to\n"
                     "                           a virtual machine over usbredir: KIND acr122 (an\n"
                     "                           ACR122U, 072f:2200, a CCID interface that takes\n"
                     "                           the chip's frames in pseudo-APDUs) or pn533 (a\n"
                     "                           PN533 stick, 04e6:5591, the chip's frames on bulk\n"
                     "                           endpoints; firmware 2.7 unless --firmware says).\n"
                     "                           The first line of the log is then the path of a\n"
                     "                           Unix socket for QEMU (-chardev socket,path=...\n"
                     "                           and -device usb-redir); each connection is the\n"
                     "                           reader plugged in anew. The log adds \"usb plugged\n"
                     "                           in\", \"usb host gone\", \"icc power on\",\n"
                     "                           \"firmware query\" and \"leds red on, green off,\n"
                     "                           buzzer 100 ms x1\"\n"
                     "      --serial=TEXT        (with --usb) the USB serial number; none without\n"
                     "      --card=UID           an ISO 14443A card with this UID, 4 or 7 bytes\n"
                     "                           in hex (such as 04A1B2C3), lies in the field:\n"
                     "                           a PN532's InListPassiveTarget finds it, and our\n"
                     "                           reader announces the card command and answers it\n"
                     "                           with the UID (without --card it has none)\n"
                     "      --link=PATH          also make PATH a symbolic link to the terminal;\n"
                     "                           PATH must not exist; on exit it is removed if it\n"
                     "                           still points to the terminal\n"
                     "      --silent             never answer\n"
                     "      --garbage            answer with garbage instead of replies (a PN532:\n"
                     "                           instead of its ACK and reply)\n"
                     "      --bad-crc            answer with a corrupted CRC (a PN532: a reply with\n"
                     "                           a wrong data checksum, DCS)\n"
                     "      --no-ack             (PN532 only) reply without the ACK before it\n"
                     "      --delay=MS           delay each reply by MS milliseconds (0 to 600000);\n"
                     "                           a PN532 sends its ACK at once\n"
                     "      --refuse             refuse the power commands (a PN532: answer the RF\n"
                     "                           field's RFConfiguration with the error frame)\n"
                     "      --error-frame        (PN532 only) answer every command with the error\n"
                     "                           frame instead of running it\n"
                     "      --trickle=MS         send the ACK and the reply one byte at a time, MS\n"
                     "                           milliseconds apart (1 to 600000; PN532 only)\n"
                     "      --powerdown-status=N (PN532 only) answer PowerDown with status N (0 to\n"
                     "                           255) instead of 0; with any but 0 the chip stays\n"
                     "                           awake. Not a fault: it applies from the first\n"
                     "                           request on\n"
                     "      --hangup-after=N     hang up (as if unplugged) when request N+1 arrives,\n"
                     "                           then end (a PN532's ACK and NACK frames do not\n"
                     "                           count)\n"
                     "      --faults-after=N     answer the first N requests normally, then apply\n"
                     "                           the faults\n"
                     "      --random-faults=P    give P percent (0 to 100) of the requests one\n"
                     "                           fault, picked at random: no reply, garbage, bad\n"
                     "                           CRC, no ACK (a PN532 only), a late reply (--delay,\n"
                     "                           else 1000 ms), a refusal, or (rarely) a hang-up;\n"
                     "                           the other faults then do not apply\n"
                     "      --seed=N             seed for --random-faults (default 20261216)\n"
                     "  -h, --help               show this help and exit\n"
                     "      --version            show the version and exit\n"
                     "\n"
                     "A value may also be the next argument (--delay 50). Of several faults, the\n"
                     "first that applies of --silent, --refuse (power commands only),\n"
                     "--error-frame, --garbage, --bad-crc, --no-ack, --delay and --trickle is\n"
                     "the one.\n"
                     "\n"
                     "It runs until SIGINT, SIGTERM or SIGHUP, or until it hangs up.\n"
                     "\n"
                     "Exit status: 0 at a normal end (a signal or a hang-up), 1 if it cannot\n"
                     "start (no pseudo-terminal, or the link cannot be made), 2 for a bad\n"
                     "command line.\n";

// RFEMU_VERSION joins the text by string literal concatenation, so it must itself be a string
// literal.
const char kVersion[] = "rfemu (rfreader) " RFEMU_VERSION "\n"
                        "License: MIT.\n";

// Each command line error ends here with exit status 2; without a problem only the hint is
// printed, as after getopt's own message. Its signature is the bad function cardUid takes, so
// --card's errors end the same way.
[[noreturn]] void badCommandLine(const std::string &problem = {})
{
    if (!problem.empty())
        std::fprintf(stderr, "rfemu: %s\n", problem.c_str());
    std::fputs("Try 'rfemu --help'.\n", stderr);
    std::exit(2);
}

// A decimal from 0 to max, or the end of the program: errno catches overflow beyond long, end ==
// text an empty or non-numeric value, *end trailing text such as '50ms', and the range a minus
// sign, so '-1' or '600001' for --delay fail while ' 50' passes, strtol skipping leading space.
long number(const char *text, const char *option, long max)
{
    char *end = nullptr;
    // Cleared first because strtol sets errno only on overflow, and a stale value would fail a
    // good number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < 0 || value > max)
        badCommandLine(std::string(option) + " needs a number from 0 to " + std::to_string(max) + ", not '" + text +
                       "'");
    return value;
}

// A PN532's firmware: its version and revision, "1.6".
void firmware(const char *text, Options &o)
{
    // Split at the first dot: '1.6' gives 1 and 6; '1.', '.6' and '16' fail here, and '1.6.2'
    // fails in number() on the revision '6.2'.
    const char *dot = std::strchr(text, '.');
    const std::string version(text, dot ? static_cast<std::size_t>(dot - text) : std::strlen(text));
    if (!dot || version.empty() || !dot[1])
        badCommandLine(std::string("--firmware needs a version and a revision, such as 1.6, not '") + text + "'");
    // Each part is capped at 255, so the casts to a byte lose nothing.
    o.firmwareVersion = static_cast<std::uint8_t>(number(version.c_str(), "--firmware's version", 255));
    o.firmwareRevision = static_cast<std::uint8_t>(number(dot + 1, "--firmware's revision", 255));
}

// getopt_long returns these for the long options; starting at 256, above any character, none can
// be taken for a short option such as 'h'.
enum : int {
    kLink = 256,
    kPn532,
    kSilent,
    kGarbage,
    kBadCrc,
    kNoAck,
    kDelay,
    kRefuse,
    kHangupAfter,
    kFaultsAfter,
    kRandomFaults,
    kSeed,
    kShowVersion,
    kErrorFrame,
    kTrickle,
    kPowerDownStatus,
    kCard,
    kFirmware,
    kUsb,
    kSerial,
};

// Each entry returns one of the values above, or 'h'; the all-null entry ends the table, and
// getopt_long also takes any unambiguous prefix, such as --pn for --pn532.
const option kLongOptions[] = {
    {"link", required_argument, nullptr, kLink},
    {"pn532", no_argument, nullptr, kPn532},
    {"card", required_argument, nullptr, kCard},
    {"firmware", required_argument, nullptr, kFirmware},
    {"usb", required_argument, nullptr, kUsb},
    {"serial", required_argument, nullptr, kSerial},
    {"silent", no_argument, nullptr, kSilent},
    {"garbage", no_argument, nullptr, kGarbage},
    {"bad-crc", no_argument, nullptr, kBadCrc},
    {"no-ack", no_argument, nullptr, kNoAck},
    {"delay", required_argument, nullptr, kDelay},
    {"refuse", no_argument, nullptr, kRefuse},
    {"hangup-after", required_argument, nullptr, kHangupAfter},
    {"faults-after", required_argument, nullptr, kFaultsAfter},
    {"random-faults", required_argument, nullptr, kRandomFaults},
    {"seed", required_argument, nullptr, kSeed},
    {"error-frame", no_argument, nullptr, kErrorFrame},
    {"trickle", required_argument, nullptr, kTrickle},
    {"powerdown-status", required_argument, nullptr, kPowerDownStatus},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kShowVersion},
    {nullptr, 0, nullptr, 0},
};

// An option without a value; false for any other.
bool flag(int c, Options &o)
{
    // A flag only ever sets its field to true, so giving it twice is the same as once; false lets
    // parse() try the next group.
    switch (c) {
    case kPn532:
        o.pn532 = true;
        return true;
    case kSilent:
        o.silent = true;
        return true;
    case kGarbage:
        o.garbage = true;
        return true;
    case kBadCrc:
        o.badCrc = true;
        return true;
    case kNoAck:
        o.noAck = true;
        return true;
    case kRefuse:
        o.refuse = true;
        return true;
    case kErrorFrame:
        o.errorFrame = true;
        return true;
    default:
        return false;
    }
}

// The options that name a device or a line: the link, the card, the USB
// reader, its serial number and the chip's firmware; false for any other.
bool device(int c, const char *arg, Options &o, bool &firmwareGiven)
{
    // A later --link, --card, --usb, --serial or --firmware replaces an earlier one.
    switch (c) {
    case kLink:
        // Only an empty path is refused here.
        if (!*arg)
            badCommandLine("--link needs a path");
        o.link = arg;
        return true;
    case kCard:
        // A bad UID goes to badCommandLine, which exits with 2, so o.card is only ever set to a
        // good UID here.
        o.card = cardUid(arg, badCommandLine);
        return true;
    case kUsb:
        if (std::strcmp(arg, "acr122") != 0 && std::strcmp(arg, "pn533") != 0)
            badCommandLine(std::string("--usb needs acr122 or pn533, not '") + arg + "'");
        o.usb = arg;
        // --usb also sets pn532, so check() lets the PN532-only options through with it.
        o.pn532 = true;
        return true;
    case kSerial: {
        const std::string_view serial(arg);
        // 1 to 126 characters from '!' to '~': spaces, control characters and bytes above 0x7E, so
        // any non-ASCII UTF-8, fail.
        if (serial.empty() || serial.size() > 126 ||
            !std::all_of(serial.begin(), serial.end(), [](char c) { return c > ' ' && c < 0x7F; }))
            badCommandLine("--serial needs 1 to 126 printable characters without spaces");
        o.usbSerial = arg;
        return true;
    }
    case kFirmware:
        firmware(arg, o);
        // Kept apart from the values, since a --firmware of 1.6 must still keep pn533 from its own
        // default in check().
        firmwareGiven = true;
        return true;
    default:
        return false;
    }
}

// The options with a number; false for any other.
bool numbered(int c, const char *arg, Options &o)
{
    // Each maximum is both the limit number() enforces and the one its message quotes, and fits
    // the field's type, so the casts keep the value.
    switch (c) {
    case kDelay:
        o.delayMs = static_cast<int>(number(arg, "--delay", 600000));
        return true;
    case kHangupAfter:
        // 1L << 30 is 1073741824 requests; 0 hangs up at the first request, since Faults::next
        // hangs up once its count exceeds this.
        o.hangupAfter = number(arg, "--hangup-after", 1L << 30);
        return true;
    case kFaultsAfter:
        o.faultsAfter = number(arg, "--faults-after", 1L << 30);
        return true;
    case kRandomFaults:
        // 0 leaves the fixed faults in charge, since Faults::next draws only when this is above 0.
        o.randomPercent = static_cast<int>(number(arg, "--random-faults", 100));
        return true;
    case kSeed:
        // The seed of Faults' std::mt19937: the same seed gives the same run of random faults.
        o.seed = static_cast<unsigned>(number(arg, "--seed", 0x7fffffff));
        return true;
    case kTrickle:
        o.trickleMs = static_cast<int>(number(arg, "--trickle", 600000));
        return true;
    case kPowerDownStatus:
        // Any value given, even 0, makes powerDownStatus non-negative, which check() counts as a
        // PN532-only option.
        o.powerDownStatus = static_cast<int>(number(arg, "--powerdown-status", 255));
        return true;
    default:
        return false;
    }
}

// What the options say together: those that need another, those that
// exclude one, and the PN533's own firmware.
void check(Options &o, bool firmwareGiven)
{
    // These run after all options are read, so their order on the command line does not matter:
    // --pn532 may come after --no-ack.
    if (o.noAck && !o.pn532)
        badCommandLine("--no-ack needs --pn532: our reader sends no ACK");
    // trickleMs > 0 lets --trickle=0 through without --pn532, as it leaves trickle off;
    // powerDownStatus >= 0 catches even --powerdown-status=0.
    if ((o.errorFrame || o.trickleMs > 0 || o.powerDownStatus >= 0) && !o.pn532)
        badCommandLine("--error-frame, --trickle and --powerdown-status need --pn532");
    if (firmwareGiven && !o.pn532)
        badCommandLine("--firmware needs --pn532: our reader has no firmware version to tell");
    // The first check that fails exits, so with several mistakes only the earliest here is
    // reported.
    if (!o.usbSerial.empty() && o.usb.empty())
        badCommandLine("--serial needs --usb: a line has no serial number");
    if (!o.link.empty() && !o.usb.empty())
        badCommandLine("--link is for the terminal, which --usb has none of");
    // A pn533 without --firmware answers 2.7 instead of the default 1.6; check() runs last, so a
    // --firmware anywhere on the line wins.
    if (o.usb == "pn533" && !firmwareGiven) {
        o.firmwareVersion = 2;
        o.firmwareRevision = 7;
    }
}

}  // namespace

// Each option goes through flag(), device() and numbered(), each false for what is not its own;
// what is left is the help, the version or getopt's own error; then stray arguments, then check()
// on the whole.
Options parse(int argc, char **argv)
{
    // getopt names the program by argv[0] in its own messages; ours is
    // "rfemu" however it was started.
    static char name[] = "rfemu";
    // A static array, so the name outlives parse() for getopt's later messages; the caller's argv
    // is changed too.
    argv[0] = name;

    Options o;
    bool firmwareGiven = false;
    int c;
    // The short options are only 'h'; an unknown option or a missing value comes back as '?' and
    // falls through to badCommandLine().
    while ((c = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
        if (flag(c, o) || device(c, optarg, o, firmwareGiven) || numbered(c, optarg, o))
            continue;
        if (c == 'h') {
            std::fputs(kHelp, stdout);
            // The exit status is 1 when the text could not be flushed, such as to a closed or full
            // output.
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        }
        if (c == kShowVersion) {
            std::fputs(kVersion, stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        }
        badCommandLine();  // getopt has said what is wrong
    }
    // getopt_long moves the options and their values ahead, so anything left at optind is an
    // argument rfemu takes none of, such as 'rfemu foo'.
    if (optind < argc)
        badCommandLine("unexpected argument " + std::string(argv[optind]));
    check(o, firmwareGiven);
    return o;
}

}  // namespace rfemu
