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

constexpr int kTimeoutMs = 20, kPercent = 3;

struct Counts {
    long sent = 0, confirmed = 0, failures = 0, wrongSuccess = 0, wrongFailure = 0, reconnects = 0;
};

// The library's connection to a reader that hangs up now and then: each
// hang-up is a new reader (with the next seed) and a new connect.
class Connection {
public:
    Connection(std::string emu, std::string link) : m_emu(std::move(emu)), m_link(std::move(link)) { replug(); }
    int32_t handle() const { return m_handle; }
    Reader &reader() { return *m_reader; }
    void replug() { m_reader = std::make_unique<Reader>(m_emu, m_link, m_seed++, kPercent, 3 * kTimeoutMs); }
    void connect()
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            int32_t port = -1;
            m_handle = auto_open(&port);
            const std::string l = m_reader->request();  // the identify, as the reader saw it
            if (l == "hang up") {
                if (m_handle > 0)
                    closecomm(m_handle);
                replug();
                continue;
            }
            if (m_handle > 0)
                return;
        }
        std::fprintf(stderr, "soak: cannot connect\n");
        std::exit(1);
    }
    void close() { closecomm(m_handle); }
    void end() { m_reader.reset(); }

private:
    const std::string m_emu, m_link;
    unsigned m_seed = 1;
    std::unique_ptr<Reader> m_reader;
    int32_t m_handle = 0;
};

// One command at random, its result counted against what the reader says it
// did; a hang-up is followed by a reconnect.
void send(Connection &c, std::mt19937 &random, Counts &n)
{
    const int which = std::uniform_int_distribution<int>(0, 2)(random);
    const int32_t h = c.handle();
    const int32_t result = which == 0 ? turn_on(h) : which == 1 ? turn_off(h) : dv_beep(h, 1);
    ++n.sent;
    const std::string l = c.reader().request();
    const int32_t truth = expected(l);
    if (result == RFDLL_OK)
        ++n.confirmed;
    else
        ++n.failures;
    if (result == RFDLL_OK && truth != RFDLL_OK)
        ++n.wrongSuccess;
    if (result != RFDLL_OK && truth == RFDLL_OK)
        ++n.wrongFailure;
    if (result != truth && std::getenv("SOAK_VERBOSE"))
        std::fprintf(stderr, "soak: #%ld got %d for \"%s\"\n", n.sent, result, l.c_str());
    if (l == "hang up") {
        c.close();
        c.replug();
        ++n.reconnects;
        c.connect();
    }
}

void report(const Counts &n, int leaked, long rssAfterWarmUp, long rssEnd, double seconds)
{
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| commands sent | %ld |\n", n.sent);
    std::printf("| confirmed | %ld |\n", n.confirmed);
    std::printf("| failures reported | %ld |\n", n.failures);
    std::printf("| failures reported as success | %ld |\n", n.wrongSuccess);
    std::printf("| successes reported as failure | %ld |\n", n.wrongFailure);
    std::printf("| hang-ups followed by a reconnect | %ld |\n", n.reconnects);
    std::printf("| crashes | 0 |\n");
    std::printf("| descriptors left open after the last closecomm (beyond what the first connect keeps) | %d |\n",
                leaked);
    std::printf("| resident memory after 10%% of the run, at the end | %ld KiB, %ld KiB |\n", rssAfterWarmUp, rssEnd);
    std::printf("| time | %.1f s (deadline %d ms, %d%% of replies faulty) |\n", seconds, kTimeoutMs, kPercent);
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
    setenv("RFDLL_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
    setenv("RFDLL_PORTS", link.c_str(), 1);
    // SOAK_TRACE=FILE traces the wire to FILE, to look into a wrong result.
    if (const char *trace = std::getenv("SOAK_TRACE"))
        setenv("RFDLL_TRACE", trace, 1);
    else
        unsetenv("RFDLL_TRACE");
    std::signal(SIGPIPE, SIG_IGN);

    std::mt19937 random(7);
    Counts counts;
    long rssAfterWarmUp = 0;
    const auto start = Clock::now();
    Connection connection(emu, link);
    connection.connect();
    // What the library keeps for the whole process from its first connect on
    // (its watch on the device nodes it has looked at) is no leak: the count
    // starts once a first connection has been made and closed again.
    connection.close();
    const int fdsBefore = openDescriptors();
    connection.connect();
    while (counts.sent < total) {
        send(connection, random, counts);
        if (counts.sent == total / 10)
            rssAfterWarmUp = residentKiB();
    }
    connection.close();
    const int leaked = openDescriptors() - fdsBefore;  // with a reader, as at the start
    connection.end();
    const long rssEnd = residentKiB();
    report(counts, leaked, rssAfterWarmUp, rssEnd, std::chrono::duration<double>(Clock::now() - start).count());
    return counts.wrongSuccess == 0 && leaked == 0 ? 0 : 1;
}
