// Exchanges on a pseudo-terminal, below the five functions: what poll() and
// read() report is taken for what it is.
#include "frame.h"
#include "holders.h"
#include "rfdll.h"
#include "serialline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

struct Pty {
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
        rfdll::OpenError error;
        std::string why;
        line = rfdll::openLine(path, error, why);
    }
    ~Pty()
    {
        rfdll::closeLine(line);
        if (master >= 0)
            ::close(master);
    }
    void reply(std::uint16_t seq)
    {
        const std::uint8_t ok = rfproto::kOk;
        const auto bytes = rfproto::encode(seq, rfproto::kPowerOn | rfproto::kReplyBit, std::span(&ok, 1));
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    int master = -1;
    std::string path;
    rfdll::Line line = rfdll::kNoLine;
};

// Two exchanges on one line: the first read takes both replies, and the
// second exchange then reads nothing although poll() said the line was
// readable. An empty read of a raw line is no data yet, not the end of it.
TEST(Exchange, EmptyReadIsNoHangUp)
{
    Pty pty;
    ASSERT_NE(pty.line, rfdll::kNoLine);
    pty.reply(1);
    pty.reply(2);
    // Both replies waiting on the line (the terminal layer hands them on in
    // its own time), so that one read takes them both.
    int waiting = 0;
    const auto until = rfdll::Clock::now() + std::chrono::seconds(5);
    while (ioctl(int(pty.line), FIONREAD, &waiting) == 0 && waiting < 16 && rfdll::Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waiting, 16);
    std::vector<rfdll::Exchange> both;
    both.emplace_back(pty.line, pty.path, 1, rfproto::kPowerOn);
    both.emplace_back(pty.line, pty.path, 2, rfproto::kPowerOn);
    rfdll::exchangeAll(both, rfdll::Clock::now() + std::chrono::milliseconds(100));
    EXPECT_EQ(both[0].state, rfdll::Exchange::State::Replied);
    EXPECT_EQ(both[1].state, rfdll::Exchange::State::Failed);
    EXPECT_EQ(both[1].error, RFDLL_E_TIMEOUT);  // its reply went to the other one; the line is fine
}

// A hang-up is still seen at once, long before the deadline.
TEST(Exchange, HangUpEndsTheLine)
{
    Pty pty;
    ASSERT_NE(pty.line, rfdll::kNoLine);
    ::close(pty.master);
    pty.master = -1;
    std::vector<rfdll::Exchange> one;
    one.emplace_back(pty.line, pty.path, 1, rfproto::kPowerOn);
    const auto start = rfdll::Clock::now();
    rfdll::exchangeAll(one, start + std::chrono::seconds(10));
    EXPECT_EQ(one[0].error, RFDLL_E_IO);
    EXPECT_LT(rfdll::Clock::now() - start, std::chrono::seconds(5));
}

// With no descriptor to spare, the look for holders cannot see them: a port
// then counts as held, never as free.
TEST(Holders, TooFewDescriptorsIsNoAllClear)
{
    Pty pty;
    rfdll::closeLine(pty.line);
    pty.line = rfdll::kNoLine;
    ASSERT_FALSE(rfdll::findHolders({pty.path}).front().has_value());
    // Another port, never looked at: this process knows nothing of it yet,
    // so the look has to pass over the processes.
    Pty unseen;
    rfdll::closeLine(unseen.line);
    unseen.line = rfdll::kNoLine;

    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());  // one left
    filler.pop_back();
    const auto holders = rfdll::findHolders({unseen.path});
    for (int fd : filler)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(holders.front().has_value());
    EXPECT_EQ(holders.front()->pid, 0);
}

}  // namespace
