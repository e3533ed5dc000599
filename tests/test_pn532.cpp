// The virtual PN532 (rfemu --pn532): what it answers on its line, byte for
// byte, and the real libnfc, which we did not write, opening it, switching
// its field and closing it, and failing on each of its faults; and libnfc's
// own tools finding it and the card in its field.
#include "rfemuprocess.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <cstdlib>
#include <fcntl.h>
#include <nfc/nfc.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A frame carrying data (TFI and PD), normal or, past 254 bytes, extended.
QByteArray frame(const QByteArray &data)
{
    QByteArray f = QByteArray::fromHex("0000ff");
    char sum = 0;
    for (char c : data)
        sum = char(sum + c);
    if (data.size() <= 254) {
        f += char(data.size());
        f += char(-data.size());
    } else {
        const char high = char(data.size() >> 8), low = char(data.size());
        f += QByteArray::fromHex("ffff");
        f += high;
        f += low;
        f += char(-(high + low));
    }
    return f + data + char(-sum) + '\0';
}
QByteArray command(const char *hex) { return frame(QByteArray::fromHex("d4") + QByteArray::fromHex(hex)); }
// The chip's reply to command code, with its PD after the reply code.
QByteArray reply(int code, const QByteArray &pd = {}) { return frame(QByteArray::fromHex("d5") + char(code + 1) + pd); }

const QByteArray kWake = QByteArray::fromHex("55550000000000000000000000000000");
const QByteArray kAck = QByteArray::fromHex("0000ff00ff00");
const QByteArray kNack = QByteArray::fromHex("0000ffff0000");
const QByteArray kError = QByteArray::fromHex("0000ff01ff7f8100");
const QByteArray kFirmware = command("02");
const QByteArray kFirmwareReply = kAck + reply(0x02, QByteArray::fromHex("32010607"));

// The host's end of the line, raw, at the given speed.
class Line {
public:
    Line(const QString &path, speed_t speed)
        : m_fd(::open(qPrintable(path), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        termios tio{};
        if (m_fd < 0 || tcgetattr(m_fd, &tio) != 0)
            return;
        cfmakeraw(&tio);
        cfsetspeed(&tio, speed);
        tcsetattr(m_fd, TCSANOW, &tio);
    }
    ~Line()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    int fd() const { return m_fd; }
    bool send(const QByteArray &bytes) { return ::write(m_fd, bytes.data(), size_t(bytes.size())) == bytes.size(); }
    // Up to count bytes, as many as come before the deadline.
    QByteArray read(qsizetype count, int timeoutMs)
    {
        QByteArray got;
        QDeadlineTimer deadline(timeoutMs);
        while (got.size() < count) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
                break;
            char chunk[512];
            const ssize_t n = ::read(m_fd, chunk, size_t(std::min<qsizetype>(count - got.size(), sizeof chunk)));
            if (n <= 0)
                break;
            got.append(chunk, n);
        }
        return got;
    }

private:
    int m_fd;
};

QString connstring(const QString &path) { return "pn532_uart:" + path; }

// libnfc as the tests use it: from these settings alone, whatever
// /etc/nfc holds; its log off unless LIBNFC_LOG_LEVEL asks for it.
void setUpLibnfc()
{
    setenv("LIBNFC_AUTO_SCAN", "false", 1);
    setenv("LIBNFC_INTRUSIVE_SCAN", "false", 1);
    setenv("LIBNFC_LOG_LEVEL", "0", 0);
    unsetenv("LIBNFC_DEFAULT_DEVICE");
    unsetenv("LIBNFC_DEVICE");
}

class Context {
public:
    Context() { nfc_init(&m_context); }
    ~Context()
    {
        if (m_context)
            nfc_exit(m_context);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    nfc_context *get() const { return m_context; }

    nfc_device *open(const QString &connstring) const
    {
        nfc_connstring text{};
        qstrncpy(text, qPrintable(connstring), sizeof text);
        return nfc_open(m_context, text);
    }

private:
    nfc_context *m_context = nullptr;
};

// What the log says of requests the chip did not understand.
const QRegularExpression kNotUnderstood("unknown|not supported|bad parameters|ignored|bad checksum|lost");

}  // namespace

class Pn532 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        setUpLibnfc();
        // How many commands libnfc sends to open the chip and switch its
        // field on and off once (the first switch reads and writes
        // registers too), so that a fault can be kept for the field's next
        // command.
        Emu emu({"--pn532"});
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        Context context;
        QVERIFY(context.get());
        nfc_device *device = context.open(connstring(path));
        QVERIFY(device);
        QCOMPARE(nfc_device_set_property_bool(device, NP_ACTIVATE_FIELD, true), NFC_SUCCESS);
        QCOMPARE(nfc_device_set_property_bool(device, NP_ACTIVATE_FIELD, false), NFC_SUCCESS);
        QVERIFY(emu.waitForLine("rf field off"));
        const QStringList events = emu.events();
        nfc_close(device);
        const qsizetype woken = events.indexOf("wake up");
        QVERIFY2(woken >= 0, qPrintable(events.join('|')));
        m_commandsBefore = int(events.size() - woken - 1);
    }

    // Each step: what the host sends, then exactly what the chip answers
    // (nothing, for a frame it ignores: a stray answer would spoil the
    // next step's), and a log line to wait for before the next step (so
    // that the chip has taken the bytes by then). speed: the host's line.
    void overTheLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QByteArrayList>("sends");
        QTest::addColumn<QByteArrayList>("answers");
        QTest::addColumn<QStringList>("logs");

        struct Step {
            QByteArray send, answer;
            QString log;
        };
        const auto row = [](const char *name, const QStringList &args, std::initializer_list<Step> steps,
                            speed_t speed = B115200) {
            QByteArrayList sends, answers;
            QStringList logs;
            for (const Step &s : steps) {
                sends << s.send;
                answers << s.answer;
                logs << s.log;
            }
            QTest::newRow(name) << (QStringList{"--pn532"} + args) << int(speed) << sends << answers << logs;
        };
        const Step firmware{kFirmware, kFirmwareReply, "firmware version"};

        row("woken, then firmware version", {}, {{kWake + kFirmware, kFirmwareReply, "firmware version"}});
        row("asleep until woken", {}, {{kFirmware, "", "asleep: 9 bytes ignored"}, {kWake, "", "wake up"}, firmware});
        row("a frame in two writes", {},
            {{kWake + kFirmware.left(4), "", "wake up"}, {kFirmware.mid(4), kFirmwareReply, ""}});
        row("NACK: the reply again", {},
            {{kWake + kFirmware, kFirmwareReply, ""},
             {kNack, reply(0x02, QByteArray::fromHex("32010607")), "nack (reply sent again)"}});
        const QByteArray data(258, 'x');
        row("extended frames, both ways", {},
            {{kWake + frame(QByteArray::fromHex("d40000") + data), kAck + frame(QByteArray::fromHex("d50100") + data),
              "line test"}});
        QByteArray badLength = kFirmware;
        badLength[4] = char(badLength[4] + 1);
        row("wrong LCS: no frame", {}, {{kWake + badLength, "", "wake up"}, firmware});
        QByteArray badData = kFirmware;
        badData[7] = char(badData[7] + 1);
        row("wrong DCS: ignored", {}, {{kWake + badData, "", "frame with a bad checksum ignored"}, firmware});
        // 00 FF 20 E0 would start a frame of 32 bytes, which never comes.
        row("a false start hides no frame", {},
            {{kWake + QByteArray::fromHex("00ff20e0d4") + kFirmware, kFirmwareReply, "firmware version"}});
        row("the chip's own TFI: ignored", {},
            {{kWake + frame(QByteArray::fromHex("d502")), "", "frame with TFI 0xD5 ignored"}, firmware});
        row("unknown command: error frame", {}, {{kWake + command("7e"), kAck + kError, "unknown command 0x7E"}});
        row("bad parameters: error frame", {},
            {{kWake + command("1409"), kAck + kError, "sam configuration with bad parameters"}});
        row("registers keep what is written", {},
            {{kWake + command("08630280633d07"), kAck + reply(0x08), ""},
             {command("0663026303633d"), kAck + reply(0x06, QByteArray::fromHex("800007")), ""}});
        row("RF field", {},
            {{kWake + command("320101"), kAck + reply(0x32), "rf field on"},
             {command("320100"), kAck + reply(0x32), "rf field off"},
             {command("320100"), kAck + reply(0x32), "rf field off (was off)"}});
        row("asleep after PowerDown", {},
            {{kWake + command("16f0"), kAck + reply(0x16, QByteArray(1, '\0')), "power down"},
             {kFirmware, "", "asleep: 9 bytes ignored"},
             {kWake + kFirmware, kFirmwareReply, ""}});
        // Were it not aborted, the late firmware version would come before
        // the line test's reply.
        row("ACK aborts a late reply", {"--delay=300"},
            {{kWake + kFirmware, kAck, ""},
             {kAck, "", "abort (reply dropped)"},
             {command("0000aa"), kAck + reply(0x00, QByteArray::fromHex("00aa")), ""}});
        row("refused: error frame", {"--refuse"},
            {{kWake + command("320101"), kAck + kError, "rf field on refused"}, firmware});
        row("not at 115200: nothing", {}, {{kWake + kFirmware, "", "line not at 115200 8N1: 25 bytes lost"}}, B9600);
        // The field, empty or with one ISO 14443A card: NbTg, then Tg,
        // ATQA, SAK, the UID's length and the UID.
        row("no card: no target", {},
            {{kWake + command("4a0100"), kAck + reply(0x4a, QByteArray::fromHex("00")),
              "in list passive target 106 kbps type A: no target"}});
        row("a card with a 4-byte UID", {"--card=04a1b2c3"},
            {{kWake + command("4a0100"),
              kAck + reply(0x4a, QByteArray::fromHex("0101000408"
                                                     "04"
                                                     "04a1b2c3")),
              "in list passive target 106 kbps type A: card 04A1B2C3"}});
        row("a card with a 7-byte UID", {"--card=04:11:22:33:44:55:66"},
            {{kWake + command("4a0100"),
              kAck + reply(0x4a, QByteArray::fromHex("0101004400"
                                                     "07"
                                                     "04112233445566")),
              ""}});
        row("a card, selected by another UID", {"--card=04a1b2c3"},
            {{kWake + command("4a010001020304"), kAck + reply(0x4a, QByteArray::fromHex("00")), ""}});
        row("a type A card, type B asked for", {"--card=04a1b2c3"},
            {{kWake + command("4a010300"), kAck + reply(0x4a, QByteArray::fromHex("00")),
              "in list passive target 106 kbps type B: no target"}});
        row("three targets: error frame", {},
            {{kWake + command("4a0300"), kAck + kError, "in list passive target with bad parameters"}});
        row("raw frames: the chip's timer runs out", {"--card=04a1b2c3"},
            {{kWake + command("4226"), kAck + reply(0x42, QByteArray::fromHex("01")), "in communicate thru: no answer"},
             {command("52 00"), kAck + reply(0x52, QByteArray::fromHex("00")), "in release"}});
    }
    void overTheLine()
    {
        QFETCH(QStringList, args);
        QFETCH(int, speed);
        QFETCH(QByteArrayList, sends);
        QFETCH(QByteArrayList, answers);
        QFETCH(QStringList, logs);

        Emu emu(args);
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        Line line(path, speed_t(speed));
        QVERIFY(line.fd() >= 0);
        for (qsizetype i = 0; i < sends.size(); ++i) {
            QVERIFY(line.send(sends[i]));
            QCOMPARE(line.read(answers[i].size(), 3000).toHex(' '), answers[i].toHex(' '));
            if (!logs[i].isEmpty())
                QVERIFY2(emu.waitForLine(logs[i]), qPrintable(emu.events().join('|')));
        }
        // Nothing more comes.
        QCOMPARE(line.read(1, 200).toHex(' '), QByteArray());
    }

    // libnfc opens the chip, switches its field on and off and closes it,
    // twice over (the chip sleeps after the first close), and sends nothing
    // that the chip does not understand.
    void libnfcOpensSwitchesAndCloses()
    {
        Emu emu({"--pn532"});
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        Context context;
        QVERIFY(context.get());
        for (int round = 1; round <= 2; ++round) {
            nfc_device *device = context.open(connstring(path));
            QVERIFY2(device, qPrintable(emu.events().join('|')));
            QCOMPARE(nfc_device_set_property_bool(device, NP_ACTIVATE_FIELD, true), NFC_SUCCESS);
            QVERIFY(emu.waitForLine("rf field on", round));
            QCOMPARE(nfc_device_set_property_bool(device, NP_ACTIVATE_FIELD, false), NFC_SUCCESS);
            QVERIFY(emu.waitForLine("rf field off", round));
            nfc_close(device);
            QVERIFY(emu.waitForLine("port closed", round));
        }
        const QStringList events = emu.events();
        QCOMPARE(events.filter(kNotUnderstood), QStringList());
        // In this order in each round, among the other commands.
        const QStringList milestones{"port opened",  "wake up",          "sam configuration normal",
                                     "line test",    "firmware version", "rf field on",
                                     "rf field off", "power down",       "port closed"};
        qsizetype at = 0;
        for (int round = 1; round <= 2; ++round) {
            for (const QString &m : milestones) {
                at = events.indexOf(m, at);
                QVERIFY2(at >= 0, qPrintable(QStringLiteral("round %1, %2: ").arg(round).arg(m) + events.join('|')));
            }
        }
    }

    // Each fault makes libnfc fail within its deadline: in nfc_open, or
    // (rows whose fault waits for the commands of an open and a first
    // switch of the field on and off, %1) in switching the field on again.
    // code: libnfc's result for the field, or 0 for a failed open. log: the
    // line that shows the fault at work.
    void faultsFailLibnfc_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("speed");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("log");

        QTest::newRow("silent") << QStringList{"--silent"} << "" << 0 << "sam configuration normal (no reply)";
        QTest::newRow("garbage") << QStringList{"--garbage"} << "" << 0 << "sam configuration normal (garbage reply)";
        QTest::newRow("bad checksum") << QStringList{"--bad-crc"} << "" << 0
                                      << "sam configuration normal (bad checksum)";
        QTest::newRow("no ACK") << QStringList{"--no-ack"} << "" << 0 << "sam configuration normal (no ACK)";
        // libnfc gives the line test 500 ms.
        QTest::newRow("late reply") << QStringList{"--delay=700"} << "" << 0 << "line test (late reply)";
        QTest::newRow("hang-up") << QStringList{"--hangup-after=0"} << "" << 0 << "hang up";
        QTest::newRow("libnfc at 9600 baud") << QStringList{} << ":9600" << 0 << "line not at 115200 8N1";

        const QString after = QStringLiteral("--faults-after=%1");
        QTest::newRow("field: silent") << QStringList{after, "--silent"} << "" << int(NFC_ETIMEOUT)
                                       << "rf field on (no reply)";
        QTest::newRow("field: garbage") << QStringList{after, "--garbage"} << "" << int(NFC_EIO)
                                        << "rf field on (garbage reply)";
        QTest::newRow("field: bad checksum")
            << QStringList{after, "--bad-crc"} << "" << int(NFC_EIO) << "rf field on (bad checksum)";
        QTest::newRow("field: no ACK") << QStringList{after, "--no-ack"} << "" << int(NFC_EIO)
                                       << "rf field on (no ACK)";
        QTest::newRow("field: late reply")
            << QStringList{after, "--delay=600"} << "" << int(NFC_ETIMEOUT) << "rf field on (late reply)";
        QTest::newRow("field: refused") << QStringList{after, "--refuse"} << "" << int(NFC_EIO)
                                        << "rf field on refused";
        QTest::newRow("field: hang-up") << QStringList{"--hangup-after=%1"} << "" << int(NFC_EIO) << "hang up";
    }
    void faultsFailLibnfc()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, speed);
        QFETCH(int, code);
        QFETCH(QString, log);
        // libnfc waits up to 1 s for the chip's first ACK; the field's
        // command waits as long as the device's command timeout.
        constexpr int kOpenBoundMs = 3000, kCommandTimeoutMs = 200, kMarginMs = 1000;

        for (QString &a : args)
            a.replace("%1", QString::number(m_commandsBefore));
        Emu emu(QStringList{"--pn532"} + args);
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        Context context;
        QVERIFY(context.get());
        QElapsedTimer clock;
        clock.start();
        nfc_device *device = context.open(connstring(path) + speed);
        if (code == 0) {
            QVERIFY(!device);
            QVERIFY2(clock.elapsed() < kOpenBoundMs, qPrintable(QString::number(clock.elapsed())));
        } else {
            QVERIFY2(device, qPrintable(emu.events().join('|')));
            QCOMPARE(nfc_device_set_property_int(device, NP_TIMEOUT_COMMAND, kCommandTimeoutMs), NFC_SUCCESS);
            QCOMPARE(nfc_device_set_property_bool(device, NP_ACTIVATE_FIELD, true), NFC_SUCCESS);
            QCOMPARE(nfc_device_set_property_bool(device, NP_ACTIVATE_FIELD, false), NFC_SUCCESS);
            clock.restart();
            const int result = nfc_device_set_property_bool(device, NP_ACTIVATE_FIELD, true);
            const qint64 took = clock.elapsed();
            nfc_close(device);
            QCOMPARE(result, code);
            QVERIFY2(took < kCommandTimeoutMs + kMarginMs, qPrintable(QString::number(took)));
        }
        QVERIFY2(emu.waitForLineStarting(log), qPrintable(emu.events().join('|')));
        if (log == "hang up")
            QCOMPARE(emu.waitForExit(), 0);
    }

    // libnfc's own tools, which we did not write either, find the chip and
    // what lies in its field, and report no error.
    void libnfcToolsFindIt_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QStringList>("expected");  // lines of its output, in this order; <port> is the port
        QTest::newRow("nfc-scan-device") << QStringList{} << QStringList{"nfc-scan-device", "-v"}
                                         << QStringList{"1 NFC device(s) found:", "    pn532_uart:<port>",
                                                        "chip: PN532 v1.6"};
        QTest::newRow("nfc-list, no card") << QStringList{} << QStringList{"nfc-list"}
                                           << QStringList{"NFC device: user defined default device opened"};
        QTest::newRow("nfc-list, a card with a 4-byte UID")
            << QStringList{"--card", "04A1B2C3"} << QStringList{"nfc-list"}
            << QStringList{"1 ISO14443A passive target(s) found:", "    ATQA (SENS_RES): 00  04  ",
                           "       UID (NFCID1): 04  a1  b2  c3  ", "      SAK (SEL_RES): 08  "};
        QTest::newRow("nfc-list, a card with a 7-byte UID")
            << QStringList{"--card", "04112233445566"} << QStringList{"nfc-list"}
            << QStringList{"1 ISO14443A passive target(s) found:", "    ATQA (SENS_RES): 00  44  ",
                           "       UID (NFCID1): 04  11  22  33  44  55  66  ", "      SAK (SEL_RES): 00  "};
    }
    void libnfcToolsFindIt()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, command);
        QFETCH(QStringList, expected);
        const QString tool = QStandardPaths::findExecutable(command.first());
        if (tool.isEmpty())
            QFAIL(qPrintable(command.first() + " not found: install libnfc-bin (scripts/deps.sh)"));

        Emu emu(QStringList{"--pn532"} + args);
        const QString path = emu.firstLine();
        QVERIFY(path.startsWith("/dev/pts/"));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LIBNFC_DEFAULT_DEVICE", connstring(path));
        env.insert("LIBNFC_LOG_LEVEL", "1");  // its default: errors
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(tool, command.mid(1));
        QVERIFY(process.waitForFinished(60000));  // far beyond its 2 s or so
        const QString output = QString::fromLocal8Bit(process.readAll());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, qPrintable(output));
        const QStringList lines = output.split('\n');
        QCOMPARE(lines.filter(QRegularExpression("error", QRegularExpression::CaseInsensitiveOption)), QStringList());
        qsizetype at = 0;
        for (QString line : expected) {
            line.replace("<port>", path);
            at = lines.indexOf(line, at);
            QVERIFY2(at >= 0, qPrintable(line + "\nnot in:\n" + output));
        }
        QVERIFY(emu.waitForLine("port closed"));
        QCOMPARE(emu.events().filter(kNotUnderstood), QStringList());
    }

private:
    int m_commandsBefore = 0;
};

QTEST_GUILESS_MAIN(Pn532)
#include "test_pn532.moc"
