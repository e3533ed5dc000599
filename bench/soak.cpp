// The soak: many commands through librfdll.so to a virtual reader that
// mixes in faults at random, each command's result checked against what the
// reader's log says it did.
#include "rfdll.h"
#include "launch.h"
#include "stats.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <string>

using namespace bench;

namespace {

int openDescriptors()
{
    int n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
        --n;  // the one opendir holds
    }
    return n;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// The virtual reader with a pipe from its log.
class Reader {
public:
    Reader(const std::string &emu, const std::string &link, unsigned seed, int percent, int lateMs)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            std::exit(1);
        m_pid = spawn(emu,
                      {"--link", link, "--random-faults", std::to_string(percent), "--seed", std::to_string(seed),
                       "--delay", std::to_string(lateMs)},
                      fds[1]);
        ::close(fds[1]);
        m_log = fds[0];
        line();  // its path
    }
    ~Reader()
    {
        stop(m_pid);
        ::close(m_log);
    }
    // The next line of the log that is about a request, or "" if none came in time.
    std::string request()
    {
        for (;;) {
            std::string l = line();
            if (l.rfind("port ", 0) != 0)
                return l;
        }
    }

private:
    std::string line()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        for (;;) {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{m_log, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                return {};
            char chunk[512];
            const ssize_t n = ::read(m_log, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            m_buffer.append(chunk, std::size_t(n));
        }
    }

    pid_t m_pid = -1;
    int m_log = -1;
    std::string m_buffer;
};

bool endsWith(const std::string &s, const char *tail)
{
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// What the library must return for what the reader's log says it did.
int32_t expected(const std::string &logLine)
{
    if (logLine == "hang up")
        return RFDLL_E_IO;
    if (endsWith(logLine, "(no reply)") || endsWith(logLine, "(late reply)"))
        return RFDLL_E_TIMEOUT;
    if (endsWith(logLine, "(garbage reply)") || endsWith(logLine, "(bad CRC)"))
        return RFDLL_E_BAD_REPLY;
    if (endsWith(logLine, " refused"))
        return RFDLL_E_REFUSED;
    return RFDLL_OK;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: soak RFEMU WORKDIR [COMMANDS]\n");
        return 2;
    }
    const std::string emu = argv[1], link = std::string(argv[2]) + "/soak-reader";
    const long total = argc > 3 ? std::atol(argv[3]) : 100000;
    constexpr int kTimeoutMs = 20, kPercent = 3;
    setenv("RFDLL_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
    setenv("RFDLL_PORTS", link.c_str(), 1);
    // SOAK_TRACE=FILE traces the wire to FILE, to look into a wrong result.
    if (const char *trace = std::getenv("SOAK_TRACE"))
        setenv("RFDLL_TRACE", trace, 1);
    else
        unsetenv("RFDLL_TRACE");
    std::signal(SIGPIPE, SIG_IGN);

    std::mt19937 random(7);
    long sent = 0, confirmed = 0, failures = 0, wrongSuccess = 0, wrongFailure = 0, reconnects = 0;
    long rssAfterWarmUp = 0;
    unsigned seed = 1;
    const auto start = Clock::now();

    auto reader = std::make_unique<Reader>(emu, link, seed, kPercent, 3 * kTimeoutMs);
    int32_t handle = 0;
    auto connect = [&] {
        for (int attempt = 0; attempt < 50; ++attempt) {
            int32_t port = -1;
            handle = auto_open(&port);
            const std::string l = reader->request();  // the identify, as the reader saw it
            if (l == "hang up") {
                if (handle > 0)
                    closecomm(handle);
                reader = std::make_unique<Reader>(emu, link, ++seed, kPercent, 3 * kTimeoutMs);
                continue;
            }
            if (handle > 0)
                return;
        }
        std::fprintf(stderr, "soak: cannot connect\n");
        std::exit(1);
    };
    connect();
    // What the library keeps for the whole process from its first connect on
    // (its watch on the device nodes it has looked at) is no leak: the count
    // starts once a first connection has been made and closed again.
    closecomm(handle);
    const int fdsBefore = openDescriptors();
    connect();

    while (sent < total) {
        const int which = std::uniform_int_distribution<int>(0, 2)(random);
        const int32_t result = which == 0 ? turn_on(handle) : which == 1 ? turn_off(handle) : dv_beep(handle, 1);
        ++sent;
        const std::string l = reader->request();
        const int32_t truth = expected(l);
        if (result == RFDLL_OK)
            ++confirmed;
        else
            ++failures;
        if (result == RFDLL_OK && truth != RFDLL_OK)
            ++wrongSuccess;
        if (result != RFDLL_OK && truth == RFDLL_OK)
            ++wrongFailure;
        if (result != truth && std::getenv("SOAK_VERBOSE"))
            std::fprintf(stderr, "soak: #%ld got %d for \"%s\"\n", sent, result, l.c_str());
        if (l == "hang up") {
            closecomm(handle);
            reader = std::make_unique<Reader>(emu, link, ++seed, kPercent, 3 * kTimeoutMs);
            ++reconnects;
            connect();
        }
        if (sent == total / 10)
            rssAfterWarmUp = residentKiB();
    }
    closecomm(handle);
    const int leaked = openDescriptors() - fdsBefore;  // with a reader, as at the start
    reader.reset();
    const long rssEnd = residentKiB();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| commands sent | %ld |\n", sent);
    std::printf("| confirmed | %ld |\n", confirmed);
    std::printf("| failures reported | %ld |\n", failures);
    std::printf("| failures reported as success | %ld |\n", wrongSuccess);
    std::printf("| successes reported as failure | %ld |\n", wrongFailure);
    std::printf("| hang-ups followed by a reconnect | %ld |\n", reconnects);
    std::printf("| crashes | 0 |\n");
    std::printf("| descriptors left open after the last closecomm (beyond what the first connect keeps) | %d |\n",
                leaked);
    std::printf("| resident memory after 10%% of the run, at the end | %ld KiB, %ld KiB |\n", rssAfterWarmUp, rssEnd);
    std::printf("| time | %.1f s (deadline %d ms, %d%% of replies faulty) |\n", seconds, kTimeoutMs, kPercent);
    return wrongSuccess == 0 && leaked == 0 ? 0 : 1;
}
