// Frames of the serial protocol: encoding, and parsing a byte stream.
#include "frame.h"

#include <QTest>

using rfproto::Frame;
using Bytes = std::vector<uint8_t>;

Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(std::vector<Frame>)

namespace {

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes frame(uint16_t seq, uint8_t cmd, Bytes payload = {}) { return rfproto::encode(seq, cmd, payload); }

Bytes corrupted(Bytes bytes)
{
    bytes.back() ^= 0x01;
    return bytes;
}

}  // namespace

class FrameTest : public QObject {
    Q_OBJECT
private slots:
    void crcCheckValue()
    {
        // CRC-16/CCITT-FALSE of "123456789".
        const Bytes text{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
        QCOMPARE(rfproto::crc16(text), uint16_t(0x29B1));
    }

    void encodeLayout()
    {
        const Bytes f = frame(0x0107, rfproto::kBeep, {1});
        const uint16_t crc = rfproto::crc16(Bytes{1, 1, 7, 0x20, 1});
        QCOMPARE(f, (Bytes{0xA5, 1, 1, 7, 0x20, 1, uint8_t(crc >> 8), uint8_t(crc & 0xFF)}));
    }

    // Each stream is fed whole, then again one byte at a time.
    void parse_data()
    {
        QTest::addColumn<Bytes>("stream");
        QTest::addColumn<std::vector<Frame>>("frames");
        QTest::addColumn<int>("rejected");

        const Bytes a = frame(1, 0x90, {0});
        const Bytes b = frame(2, 0x81, {0, 'R', 'F', 'R', 'D', 1});
        const Frame fa{1, 0x90, {0}}, fb{2, 0x81, {0, 'R', 'F', 'R', 'D', 1}};
        const Bytes longest(rfproto::kMaxPayload, 0xA5);

        QTest::newRow("one") << a << std::vector{fa} << 0;
        QTest::newRow("two back to back") << cat({a, b}) << std::vector{fa, fb} << 0;
        QTest::newRow("empty payload") << frame(3, 0x10) << std::vector{Frame{3, 0x10, {}}} << 0;
        QTest::newRow("longest payload, all start bytes")
            << frame(4, 0x20, longest) << std::vector{Frame{4, 0x20, longest}} << 0;
        QTest::newRow("garbage before") << cat({{0x00, 0x13, 0xFF}, a}) << std::vector{fa} << 0;
        QTest::newRow("start byte in garbage") << cat({{0xA5, 0x02, 0x01}, a}) << std::vector{fa} << 1;
        QTest::newRow("high sequence numbers") << frame(0xFFFE, 0x90, {0})
                                               << std::vector{Frame{0xFFFE, 0x90, {0}}} << 0;
        QTest::newRow("bad CRC") << corrupted(a) << std::vector<Frame>{} << 1;
        QTest::newRow("bad CRC, then a good one") << cat({corrupted(a), b}) << std::vector{fb} << 1;
        QTest::newRow("too long") << Bytes{0xA5, 33, 0, 1, 0x10} << std::vector<Frame>{} << 1;
        QTest::newRow("too long, then a good one") << cat({{0xA5, 0xFF}, a}) << std::vector{fa} << 1;
        QTest::newRow("cut short") << Bytes(a.begin(), a.end() - 1) << std::vector<Frame>{} << 0;
        QTest::newRow("nothing but garbage") << Bytes{1, 2, 3, 4, 5, 6, 7, 8} << std::vector<Frame>{} << 0;
    }
    void parse()
    {
        QFETCH(Bytes, stream);
        QFETCH(std::vector<Frame>, frames);
        QFETCH(int, rejected);

        for (const bool byteByByte : {false, true}) {
            rfproto::FrameParser parser;
            std::vector<Frame> got;
            auto drain = [&] {
                while (auto f = parser.next())
                    got.push_back(*f);
            };
            if (byteByByte) {
                for (const uint8_t byte : stream) {
                    parser.feed(std::span(&byte, 1));
                    drain();
                }
            } else {
                parser.feed(stream);
                drain();
            }
            QVERIFY2(got == frames, byteByByte ? "byte by byte" : "whole");
            QCOMPARE(int(parser.rejectedFrames()), rejected);
        }
    }

    // Whatever is fed, the parser holds no more than one frame's worth.
    void bufferStaysBounded()
    {
        rfproto::FrameParser parser;
        Bytes noise(4096);
        for (size_t i = 0; i < noise.size(); ++i)
            noise[i] = uint8_t(i * 37 + (i >> 3));
        parser.feed(noise);
        while (parser.next()) {
        }
        QVERIFY(parser.buffered() < rfproto::kMaxFrame);
    }
};

QTEST_APPLESS_MAIN(FrameTest)
#include "test_frame.moc"
