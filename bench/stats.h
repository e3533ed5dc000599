// Figures for the benchmark table: medians of repeated runs, with min and
// max; a measured side and its floor taken in pairs, one right after the
// other in one loop, so that whatever the machine is doing at the time
// weighs on both alike.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
// The CPU time this process has used so far.
inline double cpuMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

struct Summary {
    double median = 0, min = 0, max = 0, p99 = 0;
};

inline double median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

inline Summary summarise(std::vector<double> samples)
{
    Summary s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    s.median = median(samples);
    s.min = samples.front();
    s.max = samples.back();
    s.p99 = samples[std::min(samples.size() - 1, std::size_t(0.99 * double(samples.size())))];
    return s;
}

// Samples of a measured side and of its floor, taken in turns: side[i] and
// floor[i] are one pair.
struct Pairs {
    std::vector<double> side, floor;

    void add(double s, double f)
    {
        side.push_back(s);
        floor.push_back(f);
    }
    Summary sideSummary() const { return summarise(side); }
    Summary floorSummary() const { return summarise(floor); }
    double ratioOfMedians() const { return median(side) / median(floor); }
    double medianOfRatios() const
    {
        std::vector<double> r;
        for (std::size_t i = 0; i < side.size(); ++i)
            r.push_back(side[i] / floor[i]);
        return median(r);
    }
    double medianOfDifferences() const
    {
        std::vector<double> d;
        for (std::size_t i = 0; i < side.size(); ++i)
            d.push_back(side[i] - floor[i]);
        return median(d);
    }
};

// One timed call of a rotation: prepare runs first, untimed (setting the
// ports to try, or sitting idle); then call is timed. A call that returns
// false ends the benchmark.
struct Timed {
    std::function<void()> prepare;
    std::function<bool()> call;
};

// Runs every case rounds times, one of each per round, starting each round
// with the next case (so that none always goes first). Returns each case's
// times in microseconds, in rounds: samples[k][r] is case k in round r.
inline std::vector<std::vector<double>> rotate(int rounds, const std::vector<Timed> &cases)
{
    std::vector<std::vector<double>> samples(cases.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const std::size_t c = (std::size_t(r) + k) % cases.size();
            if (cases[c].prepare)
                cases[c].prepare();
            const auto start = Clock::now();
            if (!cases[c].call()) {
                std::fprintf(stderr, "bench: a timed call failed\n");
                std::exit(1);
            }
            samples[c].push_back(microseconds(Clock::now() - start));
        }
    return samples;
}

// A measured side and its floor, in turns.
inline Pairs interleave(int rounds, const Timed &side, const Timed &floor)
{
    auto samples = rotate(rounds, {side, floor});
    return {std::move(samples[0]), std::move(samples[1])};
}

inline std::string number(double v, const char *format = "%.2f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

inline std::string figure(const Summary &s, const char *unit, const char *format = "%.1f")
{
    return number(s.median, format) + " " + unit + " (min " + number(s.min, format) + ", max " + number(s.max, format) +
           ")";
}

// "1.24 (paired 1.22)": the ratio of the medians, then the median of the
// ratios pair by pair.
inline std::string ratios(const Pairs &p)
{
    return number(p.ratioOfMedians()) + " (paired " + number(p.medianOfRatios()) + ")";
}

// What bytes take on a real serial line at 115200 baud 8N1: ten bits each
// (start, eight data, stop).
inline double realLineMs(int bytes) { return bytes * 10.0 / 115200.0 * 1000.0; }
inline std::string realLine(int bytes)
{
    return number(realLineMs(bytes)) + " ms (" + std::to_string(bytes) + " bytes)";
}

// One row of the table (bench/run.sh prints its header).
inline void row(const std::string &what, const std::string &value, const std::string &floor, const std::string &ratio,
                const std::string &realLine, const std::string &goal, bool met)
{
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", what.c_str(), value.c_str(), floor.c_str(), ratio.c_str(),
                realLine.c_str(), goal.c_str(), met ? "yes" : "**no**");
    std::fflush(stdout);
}

}  // namespace bench

#endif  // BENCH_STATS_H
