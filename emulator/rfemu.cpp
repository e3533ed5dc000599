// The virtual reader: plays a reader on a pseudo-terminal.
//
// Prints the terminal's path on the first line of standard output, then one
// line for each thing it does, so that a person (or a test) sees "power on"
// and "beep" happen. Ends cleanly on SIGINT and SIGTERM.
#include "frame.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string link;
    bool silent = false;
    bool garbage = false;
    bool badCrc = false;
    bool refuse = false;
    int delayMs = 0;
    long hangupAfter = -1;  // frames received before hanging up; -1 never
    long faultsAfter = 0;   // frames answered normally before the faults apply
    int randomPercent = 0;  // share of frames that get a random fault
    unsigned seed = 20261216;
};

const char kUsage[] =
    "usage: rfemu [options]\n"
    "Plays an RF reader on a pseudo-terminal and prints its path.\n"
    "  --link PATH        also make PATH a symbolic link to it (removed on exit)\n"
    "  --silent           never answer\n"
    "  --garbage          answer with garbage instead of replies\n"
    "  --bad-crc          answer with a corrupted CRC\n"
    "  --delay MS         delay each reply by MS milliseconds\n"
    "  --refuse           refuse the power commands\n"
    "  --hangup-after N   hang up (as if unplugged) when frame N+1 arrives\n"
    "  --faults-after N   answer the first N frames normally, then apply the faults\n"
    "  --random-faults P  give P percent of the frames one fault, picked at random:\n"
    "                     no reply, garbage, bad CRC, a late reply (--delay, else\n"
    "                     1000 ms), a refusal, or (rarely) a hang-up\n"
    "  --seed N           seed for --random-faults\n";

[[noreturn]] void usage(const char *problem)
{
    std::fprintf(stderr, "rfemu: %s\n%s", problem, kUsage);
    std::exit(2);
}

long number(const char *text, const char *option, long max)
{
    char *end = nullptr;
    errno = 0;
    const long value = text ? std::strtol(text, &end, 10) : -1;
    if (!text || errno || end == text || *end || value < 0 || value > max)
        usage((std::string(option) + " needs a number from 0 to " + std::to_string(max)).c_str());
    return value;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--link") {
            if (!value)
                usage("--link needs a path");
            o.link = value;
            ++i;
        } else if (arg == "--silent") {
            o.silent = true;
        } else if (arg == "--garbage") {
            o.garbage = true;
        } else if (arg == "--bad-crc") {
            o.badCrc = true;
        } else if (arg == "--refuse") {
            o.refuse = true;
        } else if (arg == "--delay") {
            o.delayMs = static_cast<int>(number(value, "--delay", 600000));
            ++i;
        } else if (arg == "--hangup-after") {
            o.hangupAfter = number(value, "--hangup-after", 1L << 30);
            ++i;
        } else if (arg == "--faults-after") {
            o.faultsAfter = number(value, "--faults-after", 1L << 30);
            ++i;
        } else if (arg == "--random-faults") {
            o.randomPercent = static_cast<int>(number(value, "--random-faults", 100));
            ++i;
        } else if (arg == "--seed") {
            o.seed = static_cast<unsigned>(number(value, "--seed", 0x7fffffff));
            ++i;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            usage(("unknown option " + std::string(arg)).c_str());
        }
    }
    return o;
}

void say(const std::string &line)
{
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

struct Reply {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
};

enum class Fault { None, Silent, Garbage, BadCrc, Late, Refuse, HangUp };

class Reader {
public:
    explicit Reader(Options options) : m_options(std::move(options)), m_random(m_options.seed) {}

    // Handles one request; returns false when the reader hangs up.
    bool handle(const rfproto::Frame &request, std::deque<Reply> &out)
    {
        ++m_received;
        const Fault fault = pickFault(request);
        if (fault == Fault::HangUp)
            return false;

        std::string what;
        std::uint8_t status = rfproto::kOk;
        std::vector<std::uint8_t> data;
        switch (request.command) {
        case rfproto::kIdentify:
            what = "identify";
            data.assign(std::begin(rfproto::kIdentity), std::end(rfproto::kIdentity));
            break;
        case rfproto::kPowerOn:
        case rfproto::kPowerOff:
            what = request.command == rfproto::kPowerOn ? "power on" : "power off";
            break;
        case rfproto::kBeep:
            if (request.payload.size() != 1 || request.payload[0] == 0) {
                what = "beep with a bad count";
                status = rfproto::kBadArgument;
            } else {
                what = request.payload[0] == 1 ? "beep" : "beep " + std::to_string(request.payload[0]);
            }
            break;
        default:
            what = "unknown command " + std::to_string(request.command);
            status = rfproto::kUnknownCommand;
        }
        if (fault == Fault::Refuse) {
            status = rfproto::kRefused;
            what += " refused";
        } else if (status == rfproto::kOk &&
                   (request.command == rfproto::kPowerOn || request.command == rfproto::kPowerOff)) {
            const bool on = request.command == rfproto::kPowerOn;
            if (on == m_poweredOn)
                what += on ? " (was on)" : " (was off)";
            m_poweredOn = on;
        }

        data.insert(data.begin(), status);
        std::vector<std::uint8_t> reply = rfproto::encode(request.seq, request.command | rfproto::kReplyBit, data);
        int delay = 0;
        switch (fault) {
        case Fault::Silent:
            say(what + " (no reply)");
            return true;
        case Fault::Garbage: {
            std::uniform_int_distribution<int> length(1, 16), byte(0, 255);
            reply.resize(static_cast<std::size_t>(length(m_random)));
            for (auto &b : reply)
                b = static_cast<std::uint8_t>(byte(m_random));
            what += " (garbage reply)";
            break;
        }
        case Fault::BadCrc:
            reply.back() ^= 0x5A;
            what += " (bad CRC)";
            break;
        case Fault::Late:
            delay = m_options.delayMs > 0 ? m_options.delayMs : 1000;
            what += " (late reply)";
            break;
        default:
            break;
        }
        say(what);
        // Kept in order of due time, so that a late reply holds up no other.
        Reply r{Clock::now() + std::chrono::milliseconds(delay), std::move(reply)};
        const auto at = std::upper_bound(out.begin(), out.end(), r.due,
                                         [](Clock::time_point due, const Reply &x) { return due < x.due; });
        out.insert(at, std::move(r));
        return true;
    }

private:
    Fault pickFault(const rfproto::Frame &request)
    {
        if (m_options.hangupAfter >= 0 && m_received > m_options.hangupAfter)
            return Fault::HangUp;
        if (m_received <= m_options.faultsAfter)
            return Fault::None;
        if (m_options.randomPercent > 0) {
            if (std::uniform_int_distribution<int>(0, 99)(m_random) >= m_options.randomPercent)
                return Fault::None;
            // Hang-ups are rare: one in eleven faults.
            static constexpr Fault kinds[] = {Fault::Silent, Fault::Silent, Fault::Garbage, Fault::Garbage,
                                              Fault::BadCrc, Fault::BadCrc, Fault::Late, Fault::Late,
                                              Fault::Refuse, Fault::Refuse, Fault::HangUp};
            return kinds[std::uniform_int_distribution<std::size_t>(0, std::size(kinds) - 1)(m_random)];
        }
        const bool power = request.command == rfproto::kPowerOn || request.command == rfproto::kPowerOff;
        if (m_options.silent)
            return Fault::Silent;
        if (m_options.refuse && power)
            return Fault::Refuse;
        if (m_options.garbage)
            return Fault::Garbage;
        if (m_options.badCrc)
            return Fault::BadCrc;
        if (m_options.delayMs > 0)
            return Fault::Late;
        return Fault::None;
    }

    Options m_options;
    long m_received = 0;
    bool m_poweredOn = false;
    std::mt19937 m_random;
};

int msUntil(Clock::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

bool writeAll(int fd, const std::vector<std::uint8_t> &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[256] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0) {
        std::fprintf(stderr, "rfemu: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Our own hold on the terminal side, so that the line stays up while no
    // client has it open; we never read from it.
    const int keep = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (keep < 0 || tcgetattr(keep, &tio) != 0) {
        std::fprintf(stderr, "rfemu: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    cfmakeraw(&tio);
    tcsetattr(keep, TCSANOW, &tio);

    // A client opening and closing the port shows up as inotify events.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0)
        inotify_add_watch(watch, path, IN_OPEN | IN_CLOSE);

    if (!options.link.empty()) {
        struct stat st {};
        if (lstat(options.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(options.link.c_str());  // a link left by an earlier run
        if (symlink(path, options.link.c_str()) != 0) {
            std::fprintf(stderr, "rfemu: cannot make the link %s: %s\n", options.link.c_str(), std::strerror(errno));
            return 1;
        }
    }
    say(path);

    Reader reader(options);
    rfproto::FrameParser parser;
    std::deque<Reply> replies;
    bool running = true;
    bool hungUp = false;
    while (running) {
        pollfd fds[3] = {{master, POLLIN, 0}, {signals, POLLIN, 0}, {watch, POLLIN, 0}};
        const int timeout = replies.empty() ? -1 : msUntil(replies.front().due);
        const int ready = ::poll(fds, watch >= 0 ? 3 : 2, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN)
            running = false;
        if (watch >= 0 && (fds[2].revents & POLLIN)) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->mask & IN_OPEN)
                    say("port opened");
                if (event->mask & IN_CLOSE)
                    say("port closed");
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t chunk[256];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0) {
                parser.feed(std::span(chunk, static_cast<std::size_t>(n)));
                while (auto frame = parser.next()) {
                    if (!reader.handle(*frame, replies)) {
                        hungUp = true;
                        running = false;
                        break;
                    }
                }
            }
        }
        while (running && !replies.empty() && replies.front().due <= Clock::now()) {
            writeAll(master, replies.front().bytes);
            replies.pop_front();
        }
    }

    if (hungUp)
        say("hang up");
    ::close(keep);
    ::close(master);
    if (!options.link.empty())
        ::unlink(options.link.c_str());
    return 0;
}
