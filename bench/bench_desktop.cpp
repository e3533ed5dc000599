// Under an X server: start-up to first paint and its peak memory, against a
// bare Qt program with the same widgets; and the real program's CPU use
// while it sits idle and connected.
#include "launch.h"
#include "stats.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>

using namespace bench;

namespace {

struct Run {
    double ms;
    double peakKiB;
};

Run runOnce(const std::string &program)
{
    const auto start = Clock::now();
    const pid_t pid = spawn(program, {});
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s failed\n", program.c_str());
        std::exit(1);
    }
    return {microseconds(Clock::now() - start) / 1000, double(usage.ru_maxrss)};
}

// CPU time of every thread of pid so far, in nanoseconds.
double cpuNs(pid_t pid)
{
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *dir = opendir(tasks.c_str())) {
        while (dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
            double ns = 0;
            if (f >> ns)
                total += ns;
        }
        closedir(dir);
    }
    return total;
}

bool run(const std::vector<std::string> &args)
{
    const pid_t pid = spawn(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_desktop STARTUP FLOOR RWRF RFEMU WORKDIR\n");
        return 2;
    }
    const std::string ours = argv[1], floorProgram = argv[2], rwrf = argv[3], emu = argv[4], work = argv[5];

    // Warm the font cache and the loader's caches first.
    runOnce(ours);
    runOnce(floorProgram);
    std::vector<double> oursMs, floorMs, oursKiB, floorKiB;
    for (int i = 0; i < 15; ++i) {
        const Run a = runOnce(ours), b = runOnce(floorProgram);
        oursMs.push_back(a.ms);
        oursKiB.push_back(a.peakKiB);
        floorMs.push_back(b.ms);
        floorKiB.push_back(b.peakKiB);
    }
    const Summary t = summarise(oursMs), tf = summarise(floorMs);
    row("start-up to first paint", figure(t, "ms"), figure(tf, "ms"), number(t.median / tf.median), "≤ 1.10",
        t.median <= 1.1 * tf.median);
    const Summary m = summarise(oursKiB), mf = summarise(floorKiB);
    row("peak resident memory at first paint", figure(m, "KiB"), figure(mf, "KiB"), number(m.median / mf.median),
        "≤ 1.10", m.median <= 1.1 * mf.median);

    // Idle: the real program, connected to the virtual reader, left alone.
    const std::string link = work + "/idle-reader";
    const pid_t reader = spawn(emu, {"--link", link});
    if (!waitForPath(link))
        return 1;
    setenv("RFDLL_PORTS", link.c_str(), 1);
    const pid_t program = spawn(rwrf, {});
    const std::string pid = std::to_string(program);
    if (!run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--pid", pid, "--name", "^Form1$",
              "mousemove", "--window", "%1", "390", "115", "click", "1"}))
        return 1;
    ::poll(nullptr, 0, 500);  // let the connect and its repaint finish
    const double before = cpuNs(program);
    ::poll(nullptr, 0, 5000);
    const double idleMs = (cpuNs(program) - before) / 1e6;
    row("idle: CPU time over 5 s, connected (start-up and connect before it took " + number(before / 1e6, "%.1f") +
            " ms)",
        number(idleMs, "%.3f") + " ms", "0 ms", "-", "< 10 ms", idleMs < 10);
    stop(program);
    stop(reader);
    return 0;
}
