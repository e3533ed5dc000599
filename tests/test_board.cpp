// Our firmware on the simulated board (rfboard: the real .elf on simavr's
// ATmega328P, an MFRC522 and a card on its SPI), driven by the real library.
// Whatever the board's timing is judged by, it is its simulated time, which
// the board logs from the processor's cycles: a machine too slow to keep it
// to the wall clock makes the test slower, never wrong (the board says so,
// and so does the test).
#include "card.h"
#include "emulator/board/card.h"
#include "frame.h"
#include "probe.h"
#include "rfdll.h"
#include "rfemuprocess.h"
#include "serialline.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>
#include <sys/stat.h>
#include <termios.h>
#include <thread>

namespace {

using rfdll::Clock;

// The board, started by the test on pipes of its own.
struct Board : Emu {
    explicit Board(QStringList args = {}) : Emu(args, 0, RFBOARD_PATH) { m_path = firstLine(10000); }
    QString path() const { return m_path; }
    // Says so where the simulation fell behind the wall clock.
    void noteSpeed()
    {
        if (logLines().contains("slower than real time: times are the simulation's own"))
            qInfo("the simulated board ran slower than real time here: its times are judged in simulated cycles");
    }
    QString m_path;
};

// auto_open on path alone; the handle, or the failure's code.
std::int32_t openOn(const QString &path, std::int32_t *port = nullptr)
{
    qputenv("RFDLL_PORTS", path.toLocal8Bit());
    std::int32_t p = -1;
    const std::int32_t handle = auto_open(&p);
    if (port)
        *port = p;
    return handle;
}

// A line of the test's own to the board, raw at 115200, for what the library
// would never send.
class RawLine {
public:
    explicit RawLine(const QString &path)
    {
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        if (m_fd >= 0 && tcgetattr(m_fd, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, B115200);
            tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~RawLine()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    void send(const std::vector<std::uint8_t> &bytes)
    {
        QCOMPARE(::write(m_fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The next intact frame, or nothing within timeoutMs.
    std::optional<rfproto::Frame> frame(int timeoutMs = 2000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            if (auto f = m_parser.next())
                return f;
            if (deadline.hasExpired() || !Emu::poll1(m_fd, POLLIN, int(deadline.remainingTime())))
                return std::nullopt;
            std::uint8_t chunk[256];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n > 0)
                m_parser.feed(std::span(chunk, std::size_t(n)));
        }
    }

private:
    int m_fd = -1;
    rfproto::FrameParser m_parser;
};

// A tone the board logged: "tone N: F Hz for D ms at T ms".
struct Tone {
    double hz = 0, ms = 0, at = 0;
};
std::vector<Tone> tones(const QStringList &log)
{
    static const QRegularExpression line(R"(^tone \d+: ([\d.]+) Hz for ([\d.]+) ms at ([\d.]+) ms$)");
    std::vector<Tone> found;
    for (const QString &l : log)
        if (const auto m = line.match(l); m.hasMatch())
            found.push_back({m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble()});
    return found;
}

}  // namespace

class BoardTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        qunsetenv("RFDLL_TRACE");
        // Far from the edge: a board's reply takes a few milliseconds, and
        // a busy machine must not turn a slow one into a wrong result.
        qputenv("RFDLL_TIMEOUT_MS", "2000");
    }

    // A command line the board cannot start with: a clear message and the
    // exit status that says which kind; files that are no firmware are
    // never run.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("error");
        static QTemporaryDir dir;
        const QString text = dir.filePath("notes.elf"), fifo = dir.filePath("fifo.elf"), cut = dir.filePath("cut.elf"),
                      taken = dir.filePath("taken");
        if (QFile notes(text); notes.open(QIODevice::WriteOnly))
            notes.write("not a program\n");
        {
            QFile whole(RF_FIRMWARE_DIR "/rfreader.elf"), part(cut);
            if (whole.open(QIODevice::ReadOnly) && part.open(QIODevice::WriteOnly))
                part.write(whole.read(3000));
        }
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
        QFile(taken).open(QIODevice::WriteOnly);
        const QString badUid = "rfboard: --card needs a UID of 4 or 7 bytes in hex, not '%1'";
        QTest::newRow("5 bytes") << QStringList{"--card", "0102030405"} << 2 << badUid.arg("0102030405");
        QTest::newRow("cascade tag") << QStringList{"--card", "88010203"} << 2
                                     << "rfboard: --card: no UID starts with 88, the cascade tag";
        QTest::newRow("a card without the chip") << QStringList{"--no-chip", "--card", "01020304"} << 2
                                                 << "rfboard: --card needs the MFRC522: a card without --no-chip";
        QTest::newRow("stray argument") << QStringList{"stray"} << 2 << "rfboard: unexpected argument stray";
        QTest::newRow("no such firmware")
            << QStringList{"--firmware", "/nonexistent.elf"} << 1 << "rfboard: no firmware at /nonexistent.elf";
        QTest::newRow("a folder") << QStringList{"--firmware", dir.path()} << 1
                                  << "rfboard: no firmware at " + dir.path();
        QTest::newRow("a FIFO") << QStringList{"--firmware", fifo} << 1 << "rfboard: no firmware at " + fifo;
        QTest::newRow("a text file") << QStringList{"--firmware", text} << 1
                                     << "rfboard: not an AVR program (an ELF file for the AVR): " + text;
        QTest::newRow("a program of this machine")
            << QStringList{"--firmware", RFEMU_PATH} << 1
            << "rfboard: not an AVR program (an ELF file for the AVR): " RFEMU_PATH;
        QTest::newRow("a firmware cut short")
            << QStringList{"--firmware", cut} << 1 << "rfboard: cannot read the firmware " + cut;
        QTest::newRow("a link over a file")
            << QStringList{"--link", taken} << 1 << "rfboard: cannot make the link " + taken + ": File exists";
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit);
        QFETCH(QString, error);
        Emu board(args, 0, RFBOARD_PATH);
        QCOMPARE(board.waitForExit(10000), exit);
        QVERIFY2(board.errorLines().contains(error), qPrintable(board.errorLines().join('|')));
        if (exit == 1)
            QVERIFY(board.logLines().size() <= 1);  // at most the terminal's path, never a board that runs
    }

    // auto_open finds the board as port 0, the MFRC522 sees its antenna
    // switched by Power ON and Power OFF, and a beep of 3 plays three tones
    // of 2 kHz, 100 ms each, 100 ms apart: measured on the pin, in cycles.
    void powerAndBeep()
    {
        Board board({"--card", "04A1B2C3"});
        QVERIFY(!board.path().isEmpty());
        std::int32_t port = -1;
        const std::int32_t handle = openOn(board.path(), &port);
        QVERIFY2(handle > 0, qPrintable(QString::number(handle)));
        QCOMPARE(port, 0);
        QCOMPARE(turn_on(handle), RFDLL_OK);
        QVERIFY(board.waitForLine("antenna on"));
        QCOMPARE(turn_off(handle), RFDLL_OK);
        QVERIFY(board.waitForLine("antenna off"));
        QCOMPARE(dv_beep(handle, 3), RFDLL_OK);
        QVERIFY2(board.waitForLineStarting("tone 3:", 10000), qPrintable(board.logLines().join('|')));
        QCOMPARE(closecomm(handle), RFDLL_OK);

        const std::vector<Tone> t = tones(board.logLines());
        QCOMPARE(t.size(), std::size_t(3));
        for (std::size_t i = 0; i < t.size(); ++i) {
            QVERIFY2(std::abs(t[i].hz - 2000) < 2000 * 0.01, qPrintable(QString::number(t[i].hz)));
            QVERIFY2(std::abs(t[i].ms - 100) < 1, qPrintable(QString::number(t[i].ms)));
            if (i)
                QVERIFY2(std::abs(t[i].at - t[i - 1].at - 200) < 1, qPrintable(QString::number(t[i].at - t[i - 1].at)));
        }
        board.noteSpeed();
    }

    // The card command, over a line as the library's own parts ask it:
    // identify announces it where the reader has it, and it gives the UID
    // of the card in the field, cascade levels 1 and 2, with the field left
    // as it was.
    void cardCommand_data()
    {
        QTest::addColumn<bool>("board");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("noCard");
        QTest::addColumn<QString>("uid");
        QTest::newRow("board, 4 bytes") << true << QStringList{"--card", "04A1B2C3"} << true << RFDLL_OK << false
                                        << "04A1B2C3";
        QTest::newRow("board, 7 bytes") << true << QStringList{"--card", "04:11:22:33:44:55:66"} << true << RFDLL_OK
                                        << false << "04112233445566";
        QTest::newRow("board, no card") << true << QStringList{} << true << RFDLL_E_REFUSED << true << "";
        QTest::newRow("board without its MFRC522")
            << true << QStringList{"--no-chip"} << true << RFDLL_E_REFUSED << false << "";
        QTest::newRow("rfemu with a card")
            << false << QStringList{"--card", "04112233445566"} << true << RFDLL_OK << false << "04112233445566";
        QTest::newRow("rfemu without") << false << QStringList{} << false << RFDLL_E_NOT_SUPPORTED << false << "";
    }
    void cardCommand()
    {
        QFETCH(bool, board);
        QFETCH(QStringList, args);
        QFETCH(bool, announced);
        QFETCH(int, code);
        QFETCH(bool, noCard);
        QFETCH(QString, uid);

        Emu reader(args, 0, board ? RFBOARD_PATH : RFEMU_PATH);
        const QString path = reader.firstLine(10000);
        QVERIFY(!path.isEmpty());
        rfdll::OpenError error{};
        std::string why;
        const rfdll::Line line = rfdll::openLine(path.toStdString(), error, why);
        QVERIFY2(line != rfdll::kNoLine, why.c_str());
        std::vector<rfdll::Exchange> one;
        one.emplace_back(line, path.toStdString(), 1, rfproto::kIdentify);
        rfdll::exchangeAll(one, Clock::now() + std::chrono::milliseconds(2000));
        QVERIFY(rfdll::isIdentity(one.front()));
        QCOMPARE(rfdll::announcesCard(one.front().reply), announced);
        // Twice with the field off (the read switches it on and off), then
        // twice with it on: a card halted after a read is woken for the next.
        std::uint16_t seq = 2;
        for (bool fieldOn : {false, true}) {
            if (fieldOn) {
                std::vector<rfdll::Exchange> on;
                on.emplace_back(line, path.toStdString(), seq++, rfproto::kPowerOn);
                rfdll::exchangeAll(on, Clock::now() + std::chrono::milliseconds(2000));
                QCOMPARE(on.front().state, rfdll::Exchange::State::Replied);
            }
            for (int read = 0; read < 2; ++read) {
                const rfdll::CardAnswer a =
                    rfdll::readCard(line, path.toStdString(), seq++, Clock::now() + std::chrono::milliseconds(2000));
                QCOMPARE(a.code, code);
                QCOMPARE(a.noCard, noCard);
                QCOMPARE(QString::fromStdString(rfdll::uidText(a.uid)), uid);
            }
            if (board && code == RFDLL_OK && !fieldOn) {
                QVERIFY(reader.waitForLine("antenna off", 2));
                QVERIFY(reader.logLines().contains("card selected " + uid));
            }
        }
        rfdll::closeLine(line);
        if (board && code == RFDLL_OK)
            QCOMPARE(reader.logLines().count("antenna off"), 2);  // with the field on, the reads left it on
    }

    // What the library never sends, straight to the board: noise, a frame
    // cut short, a frame with a bad CRC, a start byte with a length over
    // 32, a frame sent in a board reset; each followed by a request that the
    // firmware must answer, and only that one. The library then finds the
    // board and drives it as if nothing had been.
    void tornAndGarbageFrames_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("reset");
        const std::vector<std::uint8_t> power = rfproto::encode(7, rfproto::kPowerOn);
        std::vector<std::uint8_t> badCrc = power;
        badCrc.back() ^= 0x01;
        const auto bytes = [](const std::vector<std::uint8_t> &v) {
            return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
        };
        QTest::newRow("noise") << QByteArray("\x00\xff\x13\x5a\xa5\xa5\x21", 7) << false;
        QTest::newRow("cut short") << bytes(power).left(4) << false;
        QTest::newRow("cut short, a long frame") << QByteArray("\xa5\x20\x00\x09\x10\x01\x02", 7) << false;
        QTest::newRow("bad CRC") << bytes(badCrc) << false;
        QTest::newRow("length over 32") << QByteArray("\xa5\x21\x00\x01\x01", 5) << false;
        QTest::newRow("reset in the middle") << bytes(power).left(3) << true;
    }
    void tornAndGarbageFrames()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, reset);
        Board board;
        QVERIFY(!board.path().isEmpty());
        {
            RawLine raw(board.path());
            QVERIFY(raw.ok());
            raw.send({before.begin(), before.end()});
            if (reset) {
                ::kill(board.pid(), SIGUSR1);
                QVERIFY(board.waitForLine("board reset"));
                QVERIFY(board.waitForLine("mfrc522 reset"));  // the firmware has started again
            }
            raw.send(rfproto::encode(40, rfproto::kIdentify));
            const std::optional<rfproto::Frame> reply = raw.frame();
            QVERIFY(reply);
            QCOMPARE(reply->seq, std::uint16_t(40));
            QCOMPARE(reply->command, std::uint8_t(rfproto::kIdentify | rfproto::kReplyBit));
            QVERIFY(!raw.frame(300));  // nothing for what came before
            QVERIFY(!board.logLines().contains("antenna on"));
        }
        const std::int32_t handle = openOn(board.path());
        QVERIFY(handle > 0);
        QCOMPARE(turn_on(handle), RFDLL_OK);
        QCOMPARE(dv_beep(handle, 1), RFDLL_OK);
        QCOMPARE(closecomm(handle), RFDLL_OK);
    }

    // A board reset while the library waits for a reply: the call fails as a
    // reply that never came, and the next call on the same handle works.
    void resetDuringACall()
    {
        Board board({"--card", "04A1B2C3"});
        QVERIFY(!board.path().isEmpty());
        qputenv("RFDLL_TIMEOUT_MS", "400");
        const std::int32_t handle = openOn(board.path());
        QVERIFY(handle > 0);
        // The beep's reply is sent at once; the reset comes before its
        // request is in, in the middle of its bytes on the simulated wire.
        std::thread resetter([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ::kill(board.pid(), SIGUSR1);
        });
        const std::int32_t during = dv_beep(handle, 1);
        resetter.join();
        QVERIFY(board.waitForLine("board reset"));
        QVERIFY(board.waitForLine("mfrc522 reset"));
        // The reset cut the request (no reply: a timeout), cut the reply
        // (a part of a frame: a bad reply), or came after it; never anything else.
        QVERIFY2(during == RFDLL_E_TIMEOUT || during == RFDLL_E_BAD_REPLY || during == RFDLL_OK,
                 qPrintable(QString::number(during)));
        QCOMPARE(turn_on(handle), RFDLL_OK);
        QVERIFY(board.waitForLine("antenna on"));
        QCOMPARE(closecomm(handle), RFDLL_OK);
    }

    // 10,000 commands through the library, not one with a wrong result; the
    // board counts a reply for each of them.
    void soak()
    {
        Board board;
        QVERIFY(!board.path().isEmpty());
        const std::int32_t handle = openOn(board.path());
        QVERIFY(handle > 0);
        int wrong = 0;
        constexpr int kCommands = 10000;
        for (int i = 0; i < kCommands; ++i) {
            std::int32_t r;
            switch (i % 3) {
            case 0:
                r = turn_on(handle);
                break;
            case 1:
                r = turn_off(handle);
                break;
            default:
                r = dv_beep(handle, 1);
            }
            if (r != RFDLL_OK && ++wrong <= 5)
                qWarning("command %d: %d", i, r);
            if (i % 500 == 0)
                board.pump(0);  // its log, read as it comes
        }
        QCOMPARE(wrong, 0);
        QCOMPARE(closecomm(handle), RFDLL_OK);
        ::kill(board.pid(), SIGTERM);
        QCOMPARE(board.waitForExit(10000), 0);
        QVERIFY2(board.logLines()
                         .filter(QRegularExpression(QStringLiteral("^turnaround: %1 replies,").arg(kCommands + 1)))
                         .size() == 1,
                 qPrintable(board.logLines().filter("turnaround").join('|')));
        board.noteSpeed();
    }

    // Flashing goes through avrdude to the port given as the parameter,
    // and a port that is not there fails the target with avrdude's word.
    void flashTargetTakesThePort()
    {
        QTemporaryDir dir;
        const QString port = dir.filePath("no-board-here");
        QProcess configure;
        configure.start(RF_CMAKE,
                        {"-S", RF_SOURCE_DIR "/firmware", "-B", dir.filePath("fw"), "-DRF_FLASH_PORT=" + port});
        QVERIFY(configure.waitForFinished(120000));
        QCOMPARE(configure.exitCode(), 0);
        QProcess flash;
        flash.setProcessChannelMode(QProcess::MergedChannels);
        flash.start(RF_CMAKE, {"--build", dir.filePath("fw"), "--target", "flash"});
        QVERIFY(flash.waitForFinished(120000));
        const QString said = QString::fromLocal8Bit(flash.readAll());
        QVERIFY(flash.exitCode() != 0);
        QVERIFY2(said.contains("avrdude") && said.contains(port), qPrintable(said));
        QVERIFY(QFile::exists(dir.filePath("fw/rfreader.hex")));  // built first, then flashed
    }

    // The card's CRC_A against ISO 14443-3's own examples: the firmware's
    // CRC_A is checked against this one on every select, so both would be
    // wrong together without these.
    void crcA_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("crc");
        QTest::newRow("00 00") << QByteArray("\x00\x00", 2) << 0x1EA0;
        QTest::newRow("12 34") << QByteArray("\x12\x34", 2) << 0xCF26;
        QTest::newRow("HLTA") << QByteArray("\x50\x00", 2) << 0xCD57;
    }
    void crcA()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, crc);
        const std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
        QCOMPARE(int(rfboard::crcA(v)), crc);
    }

    // The firmware fits its budget: 8 KiB of flash, 1 KiB of RAM; the build
    // has written the .hex to flash and the report of its size.
    void sizeBudget()
    {
        QFile report(RF_FIRMWARE_DIR "/size.txt");
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString text = QString::fromLatin1(report.readAll());
        const auto m = QRegularExpression(R"(^flash (\d+) of 8192 bytes\nram (\d+) of 1024 bytes\n$)").match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text));
        QVERIFY(m.captured(1).toInt() > 0 && m.captured(1).toInt() <= 8192);
        QVERIFY(m.captured(2).toInt() > 0 && m.captured(2).toInt() <= 1024);
        QFile hex(RF_FIRMWARE_DIR "/rfreader.hex");
        QVERIFY(hex.open(QIODevice::ReadOnly));
        const QByteArray records = hex.readAll();
        QVERIFY(records.startsWith(':'));
        QVERIFY(records.trimmed().endsWith(":00000001FF"));  // Intel HEX's end-of-file record
    }
};

QTEST_GUILESS_MAIN(BoardTest)
#include "test_board.moc"
