// Figures for the benchmark table: medians of repeated runs, with min and max.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
    double median = 0, min = 0, max = 0, p99 = 0;
};

inline Summary summarise(std::vector<double> samples)
{
    Summary s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))]; };
    s.median = samples.size() % 2 ? samples[samples.size() / 2]
                                  : (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2;
    s.min = samples.front();
    s.max = samples.back();
    s.p99 = at(0.99);
    return s;
}

inline std::string figure(const Summary &s, const char *unit)
{
    char text[160];
    std::snprintf(text, sizeof text, "%.1f %s (min %.1f, max %.1f)", s.median, unit, s.min, s.max);
    return text;
}

// One row of the table: | what | figure | floor | ratio | goal | met |
inline void row(const std::string &what, const std::string &value, const std::string &floor, const std::string &ratio,
                const std::string &goal, bool met)
{
    std::printf("| %s | %s | %s | %s | %s | %s |\n", what.c_str(), value.c_str(), floor.c_str(), ratio.c_str(),
                goal.c_str(), met ? "yes" : "**no**");
    std::fflush(stdout);
}

inline std::string number(double v, const char *format = "%.2f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace bench

#endif  // BENCH_STATS_H
