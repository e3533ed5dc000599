// Our firmware on the simulated board (rfboard), through librfdll.so: a
// command's round trip at 115200 against what its bytes take on the wire,
// and the firmware's own turnaround, from a request's last byte in to its
// reply's first byte out, in simulated time (the board measures it from the
// processor's cycles and logs it when it ends).
#include "connect.h"
#include "launch.h"
#include "stats.h"

#include "rfdll.h"

#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>

using namespace bench;

namespace {

// Each command's round trip at 115200, against what its bytes take on the
// wire.
void roundTripRows(int32_t h)
{
    const auto &commands = kReaderCommands;
    constexpr int kRounds = 300;
    std::vector<Timed> cases;
    for (const ReaderCommand &c : commands)
        cases.push_back({{}, [&c, h] { return c.call(h) == 0; }});
    const auto samples = rotate(kRounds, cases);
    for (std::size_t k = 0; k < std::size(commands); ++k) {
        const ReaderCommand &c = commands[k];
        const Summary s = summarise(samples[k]);
        const double wireUs = realLineMs(c.out + c.back) * 1000;
        row(std::string("simulated board: ") + c.name + " round trip at 115200", figure(s, "µs"),
            number(wireUs, "%.1f") + " µs (its bytes on the wire, computed)", number(s.median / wireUs),
            realLine(c.out + c.back), "≤ 1.20", s.median / wireUs <= 1.20);
    }
}

// The firmware's turnaround of each command, as the board logged it at its
// end; false where it logged none, or one this does not read.
bool turnaroundRows(const std::string &logPath)
{
    std::ifstream in(logPath);
    std::string line, speed;
    std::vector<std::string> turnarounds;
    while (std::getline(in, line)) {
        if (line.starts_with("turnaround of command "))
            turnarounds.push_back(line);
        if (line.starts_with("simulated "))
            speed = line;
    }
    const std::regex each(
        R"(^turnaround of command ([0-9A-F]{2}): (\d+) replies, median ([\d.]+) us, max ([\d.]+) us$)");
    const std::map<std::string, std::string> names = {
        {"01", "identify"}, {"10", "power on"}, {"11", "power off"}, {"20", "beep"}};
    for (const std::string &t : turnarounds) {
        std::smatch m;
        if (!std::regex_match(t, m, each))
            return false;
        const auto name = names.find(m[1].str());
        row("simulated board: the firmware's turnaround, " +
                (name == names.end() ? "command " + m[1].str() : name->second) +
                ", last request byte in to first reply byte out (simulated time; " + m[2].str() + " replies; " + speed +
                ")",
            m[3].str() + " µs (max " + m[4].str() + ")", "-", "-", "-", "-", true);
    }
    return !turnarounds.empty();
}

}  // namespace

int main(int argc, char **argv)
{
    const auto [board, work] = benchArgs(argc, argv, "bench_board RFBOARD WORKDIR");
    const std::string link = work + "/board", logPath = work + "/board.log";
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = spawn(board, {"--link", link}, log);
    ::close(log);
    if (pid <= 0 || !waitForPath(link))
        return 1;
    setenv("RFDLL_PORTS", link.c_str(), 1);
    int32_t port = 0;
    const int32_t h = auto_open(&port);
    if (h <= 0)
        return 1;
    roundTripRows(h);
    closecomm(h);
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    waitForExit(pid, 10000, status, usage);
    return turnaroundRows(logPath) ? 0 : 1;
}
