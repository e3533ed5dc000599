// The virtual reader itself: its command line, its link, its signals, and
// how it behaves as a line: never holding its own port, idle while nobody
// has it open, and still answering signals when nobody reads it.
#include "frame.h"
#include "rfemuprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The host's end of the line: the terminal side, opened as the library does.
class Client {
public:
    explicit Client(const QString &path) : m_fd(::open(qPrintable(path), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    int fd() const { return m_fd; }

    // Writes as much of bytes as the line takes before the deadline; the
    // number written.
    std::size_t send(const std::vector<uint8_t> &bytes, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        std::size_t done = 0;
        while (done < bytes.size() && !deadline.hasExpired()) {
            if (!Emu::poll1(m_fd, POLLOUT, int(deadline.remainingTime())))
                continue;
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else if (errno != EAGAIN && errno != EINTR)
                break;
        }
        return done;
    }
    // Reads frames until one with this sequence number comes.
    std::optional<rfproto::Frame> replyTo(uint16_t seq, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (auto frame = m_parser.next())
                if (frame->seq == seq)
                    return frame;
            if (deadline.hasExpired() || !Emu::poll1(m_fd, POLLIN, int(deadline.remainingTime())))
                return std::nullopt;
            uint8_t chunk[4096];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n > 0)
                m_parser.feed(std::span(chunk, size_t(n)));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return std::nullopt;
        }
    }

private:
    int m_fd;
    rfproto::FrameParser m_parser;
};

std::vector<uint8_t> identify(uint16_t seq) { return rfproto::encode(seq, rfproto::kIdentify); }

rfproto::Frame identity(uint16_t seq)
{
    std::vector<uint8_t> payload(1 + std::size(rfproto::kIdentity), rfproto::kOk);
    std::copy(std::begin(rfproto::kIdentity), std::end(rfproto::kIdentity), payload.begin() + 1);
    return {seq, rfproto::kIdentify | rfproto::kReplyBit, payload};
}

// How many of pid's descriptors refer to path.
int descriptorsOn(pid_t pid, const QString &path)
{
    int n = 0;
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        n += QString::fromStdString(std::filesystem::read_symlink(fd.path(), ec).string()) == path;
    return n;
}

// The processor time pid has used so far, in clock ticks.
long cpuTicks(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // After the command name in brackets: state, then utime and stime are
    // the 12th and 13th fields.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLong() + fields[12].toLong() : -1;
}

QString linkTarget(const QString &link)
{
    std::error_code ec;
    return QString::fromStdString(std::filesystem::read_symlink(link.toStdString(), ec).string());
}

bool exists(const QString &path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path.toStdString(), ec));
}

const QString kTryHelp = QStringLiteral("Try 'rfemu --help'.");

}  // namespace

class Rfemu : public QObject {
    Q_OBJECT
private slots:
    // exit: the exit code, or -1 for a command line that starts the reader.
    // out, err: a pattern for the first line of standard output and error
    // (empty: nothing at all on it).
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        const QString pty = QStringLiteral("/dev/pts/\\d+");
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: rfemu \\[OPTION\\]\\.\\.\\."
                                << "";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << "Usage: rfemu \\[OPTION\\]\\.\\.\\."
                            << "";
        QTest::newRow("--version") << QStringList{"--version"} << 0
                                   << QRegularExpression::escape("rfemu (rfreader) " RFEMU_VERSION) << "";
        QTest::newRow("no options") << QStringList{} << -1 << pty << "";
        QTest::newRow("value after =") << QStringList{"--delay=50"} << -1 << pty << "";
        QTest::newRow("value apart") << QStringList{"--delay", "50"} << -1 << pty << "";
        QTest::newRow("-- ends the options") << QStringList{"--silent", "--"} << -1 << pty << "";
        QTest::newRow("argument after --") << QStringList{"--", "--silent"} << 2 << ""
                                           << "rfemu: unexpected argument --silent";
        QTest::newRow("operand") << QStringList{"ttyUSB0"} << 2 << ""
                                 << "rfemu: unexpected argument ttyUSB0";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << ""
                                        << "rfemu: .*'--frobnicate'.*";
        QTest::newRow("unknown short option") << QStringList{"-x"} << 2 << ""
                                              << "rfemu: .*'x'.*";
        QTest::newRow("value missing") << QStringList{"--delay"} << 2 << ""
                                       << "rfemu: .*'--delay'.*";
        QTest::newRow("value for a switch") << QStringList{"--silent=yes"} << 2 << ""
                                            << "rfemu: .*'--silent'.*";
        QTest::newRow("not a number") << QStringList{"--delay=soon"} << 2 << ""
                                      << "rfemu: --delay needs a number from 0 to 600000, not 'soon'";
        QTest::newRow("negative") << QStringList{"--seed", "-1"} << 2 << ""
                                  << "rfemu: --seed needs a number from 0 to 2147483647, not '-1'";
        QTest::newRow("over 100 percent") << QStringList{"--random-faults=101"} << 2 << ""
                                          << "rfemu: --random-faults needs a number from 0 to 100, not '101'";
        QTest::newRow("empty link") << QStringList{"--link="} << 2 << ""
                                    << "rfemu: --link needs a path";
        QTest::newRow("a PN532") << QStringList{"--pn532", "--no-ack"} << -1 << pty << "";
        QTest::newRow("no ACK from our reader") << QStringList{"--no-ack"} << 2 << ""
                                                << "rfemu: --no-ack needs --pn532: our reader sends no ACK";
        QTest::newRow("a hostile PN532") << QStringList{"--pn532", "--error-frame", "--trickle=150",
                                                        "--powerdown-status=128"}
                                         << -1 << pty << "";
        for (const char *chipOnly : {"--error-frame", "--trickle=150", "--powerdown-status=64"})
            QTest::addRow("%s without --pn532", chipOnly)
                << QStringList{QString(chipOnly)} << 2 << ""
                << "rfemu: --error-frame, --trickle and --powerdown-status need --pn532";
        QTest::newRow("PowerDown status over 255") << QStringList{"--pn532", "--powerdown-status=256"} << 2 << ""
                                                   << "rfemu: --powerdown-status needs a number from 0 to 255.*";
        const QString badUid = QStringLiteral("rfemu: --card needs a UID of 4 or 7 bytes in hex, not '%1'");
        QTest::newRow("a PN532 with a card") << QStringList{"--pn532", "--card=04:a1:B2:c3"} << -1 << pty << "";
        QTest::newRow("a card of 5 bytes")
            << QStringList{"--pn532", "--card=0102030405"} << 2 << "" << badUid.arg("0102030405");
        QTest::newRow("a card of odd digits")
            << QStringList{"--pn532", "--card=0102034"} << 2 << "" << badUid.arg("0102034");
        QTest::newRow("a card not in hex")
            << QStringList{"--pn532", "--card=0x010203"} << 2 << "" << badUid.arg("0x010203");
        QTest::newRow("a card with a trailing colon")
            << QStringList{"--pn532", "--card=01020304:"} << 2 << "" << badUid.arg("01020304:");
        QTest::newRow("a card whose UID starts with the cascade tag")
            << QStringList{"--pn532", "--card=88010203"} << 2 << ""
            << "rfemu: --card: no UID starts with 88, the cascade tag";
        QTest::newRow("a card for our reader") << QStringList{"--card=01020304"} << -1 << pty << "";
        QTest::newRow("a PN532 with another firmware") << QStringList{"--pn532", "--firmware=2.1"} << -1 << pty << "";
        const QString badFirmware =
            QStringLiteral("rfemu: --firmware needs a version and a revision, such as 1.6, not '%1'");
        for (const char *firmware : {"16", "1.", ".6", ""})
            QTest::addRow("firmware '%s'", firmware)
                << QStringList{"--pn532", "--firmware", QString(firmware)} << 2 << "" << badFirmware.arg(firmware);
        QTest::newRow("firmware over 255") << QStringList{"--pn532", "--firmware=1.256"} << 2 << ""
                                           << "rfemu: --firmware's revision needs a number from 0 to 255, not '256'";
        QTest::newRow("a USB ACR122U") << QStringList{"--usb=acr122", "--serial=RF0001"} << -1
                                       << "/.*/rfemu-usb\\.[^/]+/acr122"
                                       << "";
        QTest::newRow("a USB PN533 stick")
            << QStringList{"--usb", "pn533", "--card=04A1B2C3"} << -1 << "/.*/rfemu-usb\\.[^/]+/pn533"
            << "";
        QTest::newRow("a USB reader of no known kind") << QStringList{"--usb=hid"} << 2 << ""
                                                       << "rfemu: --usb needs acr122 or pn533, not 'hid'";
        QTest::newRow("a serial number for a line") << QStringList{"--serial=A1"} << 2 << ""
                                                    << "rfemu: --serial needs --usb: a line has no serial number";
        QTest::newRow("a serial number with a space")
            << QStringList{"--usb=acr122", "--serial=A 1"} << 2 << ""
            << "rfemu: --serial needs 1 to 126 printable characters without spaces";
        QTest::newRow("a link for a USB reader") << QStringList{"--usb=pn533", "--link=/tmp/x"} << 2 << ""
                                                 << "rfemu: --link is for the terminal, which --usb has none of";
        QTest::newRow("firmware for our reader")
            << QStringList{"--firmware=1.6"} << 2 << ""
            << "rfemu: --firmware needs --pn532: our reader has no firmware version to tell";
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit);
        QFETCH(QString, out);
        QFETCH(QString, err);

        Emu emu(args);
        QVERIFY(emu.pid() > 0);
        if (exit < 0) {
            QVERIFY2(QRegularExpression("^" + out + "$").match(emu.firstLine()).hasMatch(),
                     qPrintable(emu.logLines().join('|') + emu.errorLines().join('|')));
            ::kill(emu.pid(), SIGTERM);
            QCOMPARE(emu.waitForExit(), 0);
        } else {
            QCOMPARE(emu.waitForExit(), exit);
        }
        const QStringList outLines = emu.logLines(), errLines = emu.errorLines();
        if (out.isEmpty())
            QCOMPARE(outLines, QStringList());
        else
            QVERIFY2(!outLines.isEmpty() && QRegularExpression("^" + out + "$").match(outLines[0]).hasMatch(),
                     qPrintable(outLines.join('|')));
        if (err.isEmpty()) {
            QCOMPARE(errLines, QStringList());
        } else {
            // One line that says what is wrong, then the hint.
            QCOMPARE(errLines.size(), 2);
            QVERIFY2(QRegularExpression("^" + err + "$").match(errLines[0]).hasMatch(), qPrintable(errLines[0]));
            QCOMPARE(errLines[1], kTryHelp);
        }
    }

    // A host that sends thousands of requests and reads nothing, neither the
    // line nor (second case) the log: the reader drops what it cannot queue
    // and still ends at once on SIGTERM.
    void floodedReaderStillEnds_data()
    {
        QTest::addColumn<bool>("readLog");
        QTest::newRow("log read") << true;
        QTest::newRow("log unread") << false;
    }
    void floodedReaderStillEnds()
    {
        QFETCH(bool, readLog);
        // A log pipe of one page fills within a few hundred lines.
        Emu emu({}, readLog ? 0 : 4096);
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        Client client(path);
        QVERIFY(client.fd() >= 0);

        constexpr int kRequests = 4000;
        std::vector<uint8_t> flood;
        for (int i = 0; i < kRequests; ++i) {
            const auto frame = identify(uint16_t(i));
            flood.insert(flood.end(), frame.begin(), frame.end());
        }
        if (readLog) {
            // Every request is taken while the replies pile up unread.
            QDeadlineTimer deadline(10000);
            std::size_t sent = 0;
            while (sent < flood.size() && !deadline.hasExpired()) {
                emu.pump(0);
                sent += client.send({flood.begin() + long(sent), flood.end()}, 50);
            }
            QCOMPARE(sent, flood.size());
            QVERIFY(emu.waitForLine("identify", kRequests, 10000));
            QVERIFY(emu.logLines().contains("reply dropped: line full"));
            // Once the host reads again, the reader answers again.
            bool answered = false;
            for (uint16_t seq = 50000; seq < 50050 && !answered; ++seq) {
                client.send(identify(seq), 1000);
                const auto reply = client.replyTo(seq, 200);
                answered = reply && *reply == identity(seq);
            }
            QVERIFY(answered);
        } else {
            client.send(flood, 2000);  // as much as it takes
        }

        ::kill(emu.pid(), SIGTERM);
        QCOMPARE(emu.waitForExit(3000, readLog), 0);
    }

    // Each stop signal, and a hang-up, ends it normally and takes its link
    // away; the link goes before the terminal does, whose number the next
    // pseudo-terminal on the system may get: a client that goes by the link
    // never opens that one instead.
    void signalEndsItAndRemovesTheLink_data()
    {
        QTest::addColumn<int>("signal");  // 0: it hangs up at the first request
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("hang-up") << 0;
    }
    void signalEndsItAndRemovesTheLink()
    {
        QFETCH(int, signal);
        QTemporaryDir dir;
        const QString link = dir.filePath("port");
        Emu emu(signal ? QStringList{"--link", link} : QStringList{"--link", link, "--hangup-after", "0"});
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        QCOMPARE(linkTarget(link), path);
        // One queue for both folders keeps the order of the removals.
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        const int ptys = inotify_add_watch(watch, "/dev/pts", IN_DELETE);
        const int links = inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_DELETE);
        QVERIFY(ptys >= 0 && links >= 0);
        if (signal) {
            ::kill(emu.pid(), signal);
        } else {
            Client client(path);
            QVERIFY(client.send(identify(1), 2000) > 0);
            QVERIFY(emu.waitForLine("hang up"));
        }
        QCOMPARE(emu.waitForExit(), 0);
        QVERIFY(!exists(link));

        QStringList removed;  // "link", "terminal", in the order they went
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                const QString name = event->len ? QString::fromLocal8Bit(event->name) : QString();
                if (event->wd == links && name == "port")
                    removed << "link";
                if (event->wd == ptys && "/dev/pts/" + name == path)
                    removed << "terminal";
                at += qsizetype(sizeof(inotify_event) + event->len);
            }
        }
        QCOMPARE(removed, (QStringList{"link", "terminal"}));
    }

    // Whatever is at the path already stays as it was, the link of a
    // reader that still runs too; that reader still removes it at its end.
    void existingLinkPathIsRefused_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("a file") << "file";
        QTest::newRow("a dangling link") << "dangling";
        QTest::newRow("another reader's link") << "reader";
    }
    void existingLinkPathIsRefused()
    {
        QFETCH(QString, what);
        QTemporaryDir dir;
        const QString link = dir.filePath("port");
        std::unique_ptr<Emu> first;
        QString before;
        if (what == "file") {
            QFile f(link);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("notes");
        } else if (what == "dangling") {
            QVERIFY(QFile::link(dir.filePath("gone"), link));
            before = linkTarget(link);
        } else {
            first = std::make_unique<Emu>(QStringList{"--link", link});
            before = first->firstLine();
            QCOMPARE(linkTarget(link), before);
        }

        Emu second({"--link", link});
        QCOMPARE(second.waitForExit(5000), 1);
        QCOMPARE(second.logLines(), QStringList());
        const QStringList err = second.errorLines();
        QCOMPARE(err.size(), 1);
        QVERIFY2(err[0].startsWith("rfemu: cannot make the link " + link + ": "), qPrintable(err[0]));

        if (what == "file") {
            QFile f(link);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("notes"));
        } else {
            QCOMPARE(linkTarget(link), before);
        }
        if (first) {
            ::kill(first->pid(), SIGTERM);
            QCOMPARE(first->waitForExit(), 0);
            QVERIFY(!exists(link));
        }
    }

    // A link that someone else has put in the place of ours is theirs.
    void linkReplacedMeanwhileIsLeft()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("port");
        Emu emu({"--link", link});
        QVERIFY(emu.firstLine().startsWith("/dev/pts/"));
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link("/dev/ttyS0", link));
        ::kill(emu.pid(), SIGTERM);
        QCOMPARE(emu.waitForExit(), 0);
        QCOMPARE(linkTarget(link), QString("/dev/ttyS0"));
    }

    // Like a real device, the reader does not hold its own port, so it never
    // counts as a program that has it open; and while nobody has it open,
    // it waits without using the processor.
    void holdsNoDescriptorOnItsPortAndIdles()
    {
        Emu emu({});
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        QCOMPARE(descriptorsOn(emu.pid(), path), 0);
        {
            Client client(path);
            QVERIFY(client.send(identify(1), 2000) > 0);
            QVERIFY(client.replyTo(1, 2000).has_value());
            QCOMPARE(descriptorsOn(emu.pid(), path), 0);
        }
        QVERIFY(emu.waitForLine("port closed"));
        QCOMPARE(descriptorsOn(emu.pid(), path), 0);

        // The port has been closed: the terminal now reports a hang-up until
        // the next open, which must not keep the reader busy.
        const long before = cpuTicks(emu.pid());
        QVERIFY(before >= 0);
        QDeadlineTimer second(1000);
        while (!second.hasExpired())
            emu.pump(int(second.remainingTime()));
        const long used = cpuTicks(emu.pid()) - before;
        QVERIFY2(used <= sysconf(_SC_CLK_TCK) / 10, qPrintable(QStringLiteral("%1 ticks in a second").arg(used)));
        QVERIFY2(emu.events() == (QStringList{"port opened", "identify", "port closed"}),
                 qPrintable(emu.events().join('|')));
    }

    // Client after client: each finds a raw line on opening and gets its
    // answers, the first one as much as the later ones.
    void clientAfterClient()
    {
        Emu emu({});
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        QStringList expected;
        for (uint16_t session = 1; session <= 3; ++session) {
            {
                Client client(path);
                QVERIFY(client.fd() >= 0);
                termios tio{};
                QCOMPARE(tcgetattr(client.fd(), &tio), 0);
                QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
                QCOMPARE(tio.c_iflag & (ICRNL | IXON | ISTRIP), tcflag_t(0));
                QCOMPARE(tio.c_oflag & OPOST, tcflag_t(0));
                QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
                QVERIFY(client.send(identify(session), 2000) > 0);
                const auto reply = client.replyTo(session, 2000);
                QVERIFY2(reply.has_value(), qPrintable(QStringLiteral("session %1").arg(session)));
                QCOMPARE(*reply, identity(session));
            }
            expected << "port opened"
                     << "identify"
                     << "port closed";
            QVERIFY(emu.waitForLine("port closed", session));
        }
        QCOMPARE(emu.events().join(", "), expected.join(", "));
    }
};

QTEST_GUILESS_MAIN(Rfemu)
#include "test_rfemu.moc"
