// A timed connect through the library, for the benchmarks.
#ifndef BENCH_CONNECT_H
#define BENCH_CONNECT_H

#include "rfdll.h"
#include "stats.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The three commands a reader of our protocol carries out, with the sizes of
// their request and reply frames (beep carries its count).
struct ReaderCommand {
    const char *name;
    int32_t (*call)(int32_t);
    int out, back;
};
inline constexpr ReaderCommand kReaderCommands[] = {{"power on", turn_on, 7, 8},
                                                    {"power off", turn_off, 7, 8},
                                                    {"beep", [](int32_t h) { return dv_beep(h, 1); }, 8, 8}};

// The ports as RFDLL_PORTS lists them.
inline std::string joined(const std::vector<std::string> &list)
{
    std::string all;
    for (const auto &p : list)
        all += (all.empty() ? "" : ":") + p;
    return all;
}

// A connect with these candidate ports, which must find the reader at
// expectPort. Its preparation, untimed, calls closeFirst (which lets the
// last connection go) and sets RFDLL_PORTS; the connection it makes goes to
// connected.
inline Timed connectTo(const std::vector<std::string> &candidates, int expectPort, int32_t &connected,
                       void (*closeFirst)(), const char *who)
{
    const std::string ports = joined(candidates);
    return {[ports, closeFirst] {
                closeFirst();
                setenv("RFDLL_PORTS", ports.c_str(), 1);
            },
            [expectPort, &connected, who] {
                int32_t port = -1;
                connected = auto_open(&port);
                if (connected <= 0 || port != expectPort) {
                    std::fprintf(stderr, "%s: connect failed (%d, port %d, expected %d)\n", who, connected, port,
                                 expectPort);
                    return false;
                }
                return true;
            }};
}

}  // namespace bench

#endif  // BENCH_CONNECT_H
