// The virtual USB NFC readers' faces, driven in this process: their
// descriptors as a host's USB stack walks them, the CCID state machine of the
// ACR122U face, and the PN533 stick's frames, with the chip's faults behind
// both.
#include "pn532frame.h"
#include "usbnfc.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rfemu;
using namespace rfemu::usb;
using Bytes = std::vector<std::uint8_t>;

// Builds one face of the given kind with the chip emulation turned on, and sends its log into
// lines so that tests can search what the face reported.
struct Fixture {
    explicit Fixture(const std::string &kind, Options o = {}) : options(std::move(o)), log(-1, &lines)
    {
        // These are set after the caller's options are copied, so they override them. A pn533 face
        // gets firmware 2, revision 7, which the stick test expects as the bytes 0x02, 0x07 in its
        // firmware reply.
        options.pn532 = true;
        options.usb = kind;
        if (kind == "pn533") {
            options.firmwareVersion = 2;
            options.firmwareRevision = 7;
        }
        face = std::make_unique<Face>(kind, options, log);
    }
    // The next transfer on endpoint, waiting for it up to a deadline far
    // from the edge; nullopt if none came.
    std::optional<Bytes> in(std::uint8_t endpoint, std::size_t max = 4096,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(0))
    {
        // With the default zero wait the deadline is the moment of the call. Only a transfer that
        // is ready, or already due, is returned. Anything due later gives nullopt rather than a
        // sleep.
        const auto end = Clock::now() + wait;
        for (;;) {
            if (auto bytes = face->take(endpoint, max))
                return bytes;
            // take found nothing, so due says when the face will next have a transfer on this
            // endpoint. With none scheduled, or one scheduled past the deadline, the wait ends
            // empty. Otherwise the loop sleeps until then and tries again.
            const auto due = face->due(endpoint);
            if (!due || *due > end)
                return std::nullopt;
            std::this_thread::sleep_until(*due);
        }
    }
    // Matches by substring, so a test can look for part of a log line without its prefix or the
    // rest of the line.
    bool logged(const std::string &text) const
    {
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The order of these members matters. Members are built in declaration order, so lines exists
    // before log takes its address, and log exists before the Face that is given it is made.
    Options options;
    std::vector<std::string> lines;
    Log log;
    std::unique_ptr<Face> face;
};

// Sends a standard GET_DESCRIPTOR request: device-to-host 0x80, request 6, the type in wValue's
// high byte and the index in its low byte. For example, type 3 index 2 gives wValue 0x0302. A
// stalled request comes back empty, so tests can check emptiness.
Bytes descriptor(Face &face, std::uint8_t type, std::uint8_t index = 0, std::uint16_t length = 0xFFFF)
{
    const auto d = face.control({0x80, 0x06, std::uint16_t(type << 8 | index), 0, length}, {});
    return d ? *d : Bytes{};
}

// Little-endian reads. The bytes 0x12, 0x00 give 18, and le32 joins two such halves, low half
// first.
unsigned le16(const Bytes &b, std::size_t at) { return b[at] | unsigned(b[at + 1]) << 8; }
unsigned long le32(const Bytes &b, std::size_t at)
{
    return le16(b, at) | static_cast<unsigned long>(le16(b, at + 2)) << 16;
}

// The defaults are sequence 7 and slot 0, so a message is only for another slot when a test says
// so.
Bytes ccidMessage(std::uint8_t type, const Bytes &data = {}, std::uint8_t seq = 7, std::uint8_t slot = 0)
{
    return ccid::message(type, slot, seq, {}, data);
}

// Wraps a chip command in the reader's direct-transmit pseudo-APDU. Lc counts the direction byte
// and command byte as well as the parameters, so kFieldOn, with two parameters, carries Lc 4.
Bytes directTransmit(std::uint8_t command, const Bytes &parameters = {})
{
    Bytes apdu{0xFF, 0x00, 0x00, 0x00, std::uint8_t(2 + parameters.size()), pn532::kHostToChip, command};
    apdu.insert(apdu.end(), parameters.begin(), parameters.end());
    return apdu;
}

// Shared by several tests: the firmware query and the RF field-on request, which the reader logs
// as "rf field on".
const Bytes kGetFirmware = directTransmit(pn532::kGetFirmwareVersion);
const Bytes kFieldOn = directTransmit(pn532::kRfConfiguration, {0x01, 0x01});

TEST(UsbFace, DescriptorsWalkAsAHostWalksThem)
{
    struct Case {
        const char *kind;
        const char *serial;
        unsigned vendor, product;
        std::uint8_t interfaceClass;
        // Endpoint addresses in the order their descriptors appear in the configuration
        // descriptor.
        std::vector<std::uint8_t> endpoints;  // addresses, in order
        bool ccid;
    };
    // Each kind is walked with and without a serial, because the serial string and iSerialNumber
    // must exist only when a serial is set.
    const Case cases[] = {
        {"acr122", "", 0x072F, 0x2200, 0x0B, {0x81, 0x02, 0x82}, true},
        {"acr122", "RF0001", 0x072F, 0x2200, 0x0B, {0x81, 0x02, 0x82}, true},
        {"pn533", "", 0x04E6, 0x5591, 0xFF, {0x04, 0x84}, false},
        {"pn533", "SN42", 0x04E6, 0x5591, 0xFF, {0x04, 0x84}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " serial '" + c.serial + "'");
        Options o;
        o.usbSerial = c.serial;
        Fixture f(c.kind, o);
        // The device descriptor is 18 bytes, with idVendor at offset 8, idProduct at 10,
        // bMaxPacketSize0 at 7 and iSerialNumber at 16.
        const Bytes device = descriptor(*f.face, 1);
        ASSERT_EQ(device.size(), 18u);
        EXPECT_EQ(le16(device, 8), c.vendor);
        EXPECT_EQ(le16(device, 10), c.product);
        EXPECT_EQ(device[7], 64);  // bMaxPacketSize0
        EXPECT_EQ(device[16] != 0, *c.serial != 0) << "iSerialNumber only with a serial";
        // The first 8 bytes alone, as a host asks first.
        EXPECT_EQ(descriptor(*f.face, 1, 0, 8), Bytes(device.begin(), device.begin() + 8));

        // As a host does, the first 9 bytes are read to learn wTotalLength at offset 2. The whole
        // configuration is then requested at exactly that length, and the reply must match it.
        const Bytes head = descriptor(*f.face, 2, 0, 9);
        ASSERT_EQ(head.size(), 9u);
        const Bytes config = descriptor(*f.face, 2, 0, std::uint16_t(le16(head, 2)));
        ASSERT_EQ(config.size(), le16(head, 2));
        std::vector<std::uint8_t> endpoints;
        bool ccid = false;
        // Each descriptor starts with bLength and bDescriptorType. A length under 2 would leave at
        // stuck or misread the type, so it stops the walk.
        for (std::size_t at = 0; at < config.size();) {
            const std::uint8_t length = config[at];
            ASSERT_GE(length, 2u);
            ASSERT_LE(at + length, config.size()) << "a descriptor runs past wTotalLength";
            // For an interface descriptor (type 4), bNumEndpoints is at offset 4 and
            // bInterfaceClass at 5. An endpoint descriptor (type 5) has its address at offset 2.
            if (config[at + 1] == 4) {
                EXPECT_EQ(config[at + 5], c.interfaceClass);
                EXPECT_EQ(config[at + 4], c.endpoints.size()) << "bNumEndpoints";
            }
            if (config[at + 1] == 5)
                endpoints.push_back(config[at + 2]);
            // The class-specific descriptor (0x21) appears only on the CCID face. It must be 54
            // bytes, with the maximum message length at offset 44 equal to ccid::kMaxMessage.
            if (config[at + 1] == 0x21) {
                ccid = true;
                EXPECT_EQ(length, 54);
                EXPECT_EQ(le32(Bytes(config.begin() + at, config.begin() + at + length), 44), ccid::kMaxMessage);
            }
            at += length;
        }
        EXPECT_EQ(endpoints, c.endpoints);
        EXPECT_EQ(ccid, c.ccid);

        // String 0 is the language list: length 4, type 3, and a single language ID.
        const Bytes languages = descriptor(*f.face, 3, 0);
        EXPECT_EQ(languages, (Bytes{4, 3, 0x09, 0x04}));
        const Bytes product = descriptor(*f.face, 3, 2);
        ASSERT_GE(product.size(), 4u);
        EXPECT_EQ(product[0], product.size());
        std::string text;
        // The product string is UTF-16LE. Only each pair's low byte is kept, and the i + 1 bound
        // stops a trailing odd byte being read.
        for (std::size_t i = 2; i + 1 < product.size(); i += 2)
            text += char(product[i]);
        EXPECT_EQ(text, f.face->identity().productName);
        EXPECT_EQ(descriptor(*f.face, 3, 3).empty(), *c.serial == 0) << "string 3 is the serial, if any";
        // What a device does not have, it stalls.
        EXPECT_FALSE(f.face->control({0x80, 0x06, 0x0600, 0, 10}, {})) << "device qualifier";
        // Type 6 in wValue's high byte asks for a device qualifier. 0xC0 is a vendor request from
        // the device to the host, and the face stalls both.
        EXPECT_FALSE(f.face->control({0xC0, 0x01, 0, 0, 4}, {})) << "a vendor request";
    }
}

// The ACR122U face, one message after another, as a host would send them.
TEST(UsbFace, Acr122AnswersEachCcidMessage)
{
    using namespace ccid;
    struct Step {
        const char *what;
        Bytes message;  // one whole message
        std::uint8_t replyType;
        std::uint8_t status;
        std::uint8_t error;
        Bytes data;  // the reply's data; the ATR is checked on its own
    };
    // Drops the array's last element before the comparison, so that element is not expected in the
    // escape reply's data.
    const Bytes firmware(std::begin(kAcr122Firmware), std::end(kAcr122Firmware) - 1);
    // The steps share one reader, so the state carries over. A transfer before power-on fails as
    // mute, while an escape still works unpowered. Power-on turns the slot status from inactive to
    // active, and power-off turns it back.
    const Step steps[] = {
        {"slot status, not powered", ccidMessage(kGetSlotStatus), kSlotStatus, kIccInactive, 0, {}},
        {"a transfer before power-on",
         ccidMessage(kXfrBlock, kGetFirmware),
         kDataBlock,
         kFailed | kIccInactive,
         kIccMute,
         {}},
        {"firmware query by escape, not powered", ccidMessage(kEscape, {0xFF, 0x00, 0x48, 0x00, 0x00}), kEscapeReply,
         kIccInactive, 0, firmware},
        {"power on", ccidMessage(kIccPowerOn), kDataBlock, kIccActive, 0, {}},
        {"slot status, powered", ccidMessage(kGetSlotStatus), kSlotStatus, kIccActive, 0, {}},
        {"GetFirmwareVersion by direct transmit",
         ccidMessage(kXfrBlock, kGetFirmware),
         kDataBlock,
         kIccActive,
         0,
         {0xD5, 0x03, 0x32, 0x01, 0x06, 0x07, 0x90, 0x00}},
        {"the field on by escape",
         ccidMessage(kEscape, kFieldOn),
         kEscapeReply,
         kIccActive,
         0,
         {0xD5, 0x33, 0x90, 0x00}},
        {"buzzer and green LED",
         ccidMessage(kEscape, {0xFF, 0x00, 0x40, 0x0A, 0x04, 0x01, 0x00, 0x01, 0x01}),
         kEscapeReply,
         kIccActive,
         0,
         {0x90, 0x02}},
        {"the PICC operating parameter set",
         ccidMessage(kEscape, {0xFF, 0x00, 0x51, 0x00, 0x00}),
         kEscapeReply,
         kIccActive,
         0,
         {0x90, 0x00}},
        {"and read back",
         ccidMessage(kEscape, {0xFF, 0x00, 0x50, 0x00, 0x00}),
         kEscapeReply,
         kIccActive,
         0,
         {0x90, 0x00}},
        {"Lc that is not the data's length",
         ccidMessage(kXfrBlock, {0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x02}),
         kDataBlock,
         kIccActive,
         0,
         {0x67, 0x00}},
        {"an APDU for a card",
         ccidMessage(kXfrBlock, {0x00, 0xA4, 0x04, 0x00, 0x00}),
         kDataBlock,
         kIccActive,
         0,
         {0x6A, 0x81}},
        {"an unknown pseudo-APDU",
         ccidMessage(kEscape, {0xFF, 0x77, 0x00, 0x00, 0x00}),
         kEscapeReply,
         kIccActive,
         0,
         {0x6A, 0x81}},
        {"the card's UID, no card",
         ccidMessage(kXfrBlock, {0xFF, 0xCA, 0x00, 0x00, 0x00}),
         kDataBlock,
         kIccActive,
         0,
         {0x6A, 0x81}},
        {"another slot", ccidMessage(kGetSlotStatus, {}, 7, 1), kSlotStatus, kFailed | kNoIcc, kBadSlot, {}},
        {"a message the reader does not know",
         ccidMessage(0x71),
         kSlotStatus,
         kFailed | kIccActive,
         kCommandNotSupported,
         {}},
        {"get parameters", ccidMessage(kGetParameters), kParameters, kIccActive, 0, {0x11, 0x00, 0x00, 0x0A, 0x00}},
        {"power off", ccidMessage(kIccPowerOff), kSlotStatus, kIccInactive, 0, {}},
    };
    // One fixture runs through every step, because later steps rely on the power-on earlier in the
    // list.
    Fixture f("acr122");
    std::uint8_t seq = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        Bytes message = s.message;
        // Offset 6 is bSeq. Overwriting it with a running count from 1 makes each reply's echo
        // tell which message it answers.
        message[6] = ++seq;
        f.face->bulkOut(0x02, message);
        // The wait is only an upper bound. in returns as soon as the reply is ready.
        const auto reply = f.in(0x82, 4096, std::chrono::seconds(30));
        ASSERT_TRUE(reply);
        ASSERT_GE(reply->size(), kHeader);
        EXPECT_EQ((*reply)[0], s.replyType);
        // dwLength at offset 1 counts only the bytes after the fixed header.
        EXPECT_EQ(le32(*reply, 1), reply->size() - kHeader) << "dwLength";
        EXPECT_EQ((*reply)[5], message[5]) << "bSlot";
        EXPECT_EQ((*reply)[6], seq) << "bSeq echoed";
        EXPECT_EQ((*reply)[7], s.status) << "bStatus";
        EXPECT_EQ((*reply)[8], s.error) << "bError";
        const Bytes data(reply->begin() + kHeader, reply->end());
        // The power-on reply carries an ATR. Its first byte is checked, and the bytes after it
        // must XOR to zero, the check byte making up the rest.
        if (message[0] == kIccPowerOn) {
            ASSERT_GE(data.size(), 2u);
            EXPECT_EQ(data[0], 0x3B) << "direct convention";
            std::uint8_t check = 0;
            for (std::size_t i = 1; i < data.size(); ++i)
                check ^= data[i];
            EXPECT_EQ(check, 0) << "TCK";
        } else {
            EXPECT_EQ(data, s.data);
        }
        // A zero-wait read after the reply proves no second transfer was queued for the same
        // message.
        EXPECT_FALSE(f.in(0x82)) << "one reply a message";
    }
    EXPECT_TRUE(f.logged("rf field on"));
    EXPECT_TRUE(f.logged("leds red off, green on, buzzer 100 ms x1"));
    EXPECT_TRUE(f.logged("icc power on"));
}

TEST(UsbFace, Acr122TakesAMessageInPartsAndRefusesOneTooLong)
{
    Fixture f("acr122");
    const Bytes power = ccidMessage(ccid::kIccPowerOn);
    // The slot is powered first, so the split transfer below gets a normal data block.
    f.face->bulkOut(0x02, power);
    ASSERT_TRUE(f.in(0x82));
    const Bytes query = ccidMessage(ccid::kXfrBlock, kGetFirmware, 9);
    // The message arrives in three bulk writes: 4 bytes (less than a header), 8 more, then the
    // rest. A reply may come only once all dwLength bytes are in.
    f.face->bulkOut(0x02, Bytes(query.begin(), query.begin() + 4));  // not even the header
    f.face->bulkOut(0x02, Bytes(query.begin() + 4, query.begin() + 12));
    EXPECT_FALSE(f.in(0x82)) << "no reply before the message is whole";
    f.face->bulkOut(0x02, Bytes(query.begin() + 12, query.end()));
    const auto reply = f.in(0x82);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[6], 9);
    EXPECT_EQ(Bytes(reply->end() - 2, reply->end()), (Bytes{0x90, 0x00}));

    // dwLength sits in bytes 1 to 4. With data empty those bytes are zero until bytes 1 and 2
    // become 0x00, 0x10, announcing 0x1000 = 4096. No data follows, so the refusal is made from
    // the header alone.
    Bytes huge = ccidMessage(ccid::kXfrBlock, {}, 10);
    huge[1] = 0x00;
    huge[2] = 0x10;  // 4096 bytes announced
    f.face->bulkOut(0x02, huge);
    const auto refused = f.in(0x82);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[7] & ccid::kFailed, ccid::kFailed);
    EXPECT_EQ((*refused)[8], ccid::kBadLength);
    // And the reader goes on with the next message.
    f.face->bulkOut(0x02, ccidMessage(ccid::kGetSlotStatus, {}, 11));
    const auto next = f.in(0x82);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[6], 11);
}

// The chip's faults, as each face passes them on.
TEST(UsbFace, ChipFaultsReachTheHost)
{
    struct Case {
        const char *what;
        // The lambdas capture nothing, so each converts to this plain function pointer.
        void (*set)(Options &);
        Bytes acr122;  // the data of the reply to a field-on transmit, empty for none
        bool pn533Reply;
        bool hangUp;
    };
    // Silence and hang-up give no reply on either face. An error frame, a bad checksum and a
    // refusal give the ACR122 data 0x63, 0x00, and give the stick both its ACK and a reply
    // transfer.
    const Case cases[] = {
        {"silent", [](Options &o) { o.silent = true; }, {}, false, false},
        {"error frame", [](Options &o) { o.errorFrame = true; }, {0x63, 0x00}, true, false},
        {"bad checksum", [](Options &o) { o.badCrc = true; }, {0x63, 0x00}, true, false},
        {"refused", [](Options &o) { o.refuse = true; }, {0x63, 0x00}, true, false},
        {"hang-up", [](Options &o) { o.hangupAfter = 0; }, {}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        c.set(o);
        // Each case gets fresh faces, so no fault setting carries into the next case.
        Fixture acr("acr122", o);
        acr.face->bulkOut(0x02, ccidMessage(ccid::kEscape, kFieldOn));
        const auto reply = acr.in(0x82);
        EXPECT_EQ(acr.face->hungUp(), c.hangUp);
        if (c.acr122.empty()) {
            EXPECT_FALSE(reply);
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(Bytes(reply->begin() + ccid::kHeader, reply->end()), c.acr122);
        }

        Fixture stick("pn533", o);
        // The stick takes raw chip frames on bulk endpoint 0x04 and answers on 0x84, with no CCID
        // wrapping.
        stick.face->bulkOut(0x04, pn532::command(pn532::kRfConfiguration, Bytes{0x01, 0x01}));
        EXPECT_EQ(stick.face->hungUp(), c.hangUp);
        std::vector<Bytes> transfers;
        // Zero-wait reads gather every transfer already ready. The count is two when the ACK and
        // reply both came, and none under silence or hang-up.
        while (auto t = stick.in(0x84))
            transfers.push_back(*t);
        EXPECT_EQ(transfers.size(), c.pn533Reply ? 2u : 0u) << "the ACK, then the reply";
    }
}

TEST(UsbFace, Acr122ReplyWaitsForALateChipAndKeepsTheSlotBusy)
{
    Options o;
    // The chip answers 300 ms late, so the reader's reply is scheduled and not ready at once.
    o.delayMs = 300;
    Fixture f("acr122", o);
    const auto sent = Clock::now();
    f.face->bulkOut(0x02, ccidMessage(ccid::kEscape, kFieldOn, 1));
    // due reports when the delayed reply becomes takeable, at least the chip's delay after
    // sending.
    const auto due = f.face->due(0x82);
    ASSERT_TRUE(due);
    EXPECT_GE(*due - sent, std::chrono::milliseconds(300));
    // A second message while the first is pending gets an immediate slot status with the slot-busy
    // error and its own sequence 2. The late reply then still arrives with sequence 1.
    f.face->bulkOut(0x02, ccidMessage(ccid::kGetSlotStatus, {}, 2));
    const auto busy = f.in(0x82);
    ASSERT_TRUE(busy) << "the busy slot's answer comes at once";
    EXPECT_EQ((*busy)[6], 2);
    EXPECT_EQ((*busy)[8], ccid::kSlotBusy);
    const auto late = f.in(0x82, 4096, std::chrono::seconds(30));
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)[6], 1);
    EXPECT_EQ(Bytes(late->end() - 2, late->end()), (Bytes{0x90, 0x00}));
}

TEST(UsbFace, Pn533FramesOnBulkEndpoints)
{
    Options o;
    // These four UID bytes are expected at the end of the InListPassiveTarget reply below.
    o.card = {0x04, 0xA1, 0xB2, 0xC3};
    Fixture f("pn533", o);
    f.face->bulkOut(0x04, pn532::command(pn532::kGetFirmwareVersion));
    // Each command frame yields two transfers: the ACK first, then the reply frame.
    EXPECT_EQ(f.in(0x84), Bytes(std::begin(pn532::kAck), std::end(pn532::kAck)));
    // The version bytes 0x02, 0x07 come from the firmware options the fixture sets for a pn533.
    EXPECT_EQ(f.in(0x84), pn532::encode(Bytes{0xD5, 0x03, 0x33, 0x02, 0x07, 0x07})) << "a PN533, firmware 2.7";

    // A PN533 puts a status byte before the registers it reads, and answers
    // a write with one.
    f.face->bulkOut(0x04, pn532::command(pn532::kWriteRegister, Bytes{0x63, 0x02, 0x80}));
    EXPECT_TRUE(f.in(0x84));
    EXPECT_EQ(f.in(0x84), pn532::encode(Bytes{0xD5, 0x09, 0x00}));
    // Reading 0x6302 returns the 0x80 just written. 0x6303 reads 0x00, and both follow the leading
    // status byte.
    f.face->bulkOut(0x04, pn532::command(pn532::kReadRegister, Bytes{0x63, 0x02, 0x63, 0x03}));
    EXPECT_TRUE(f.in(0x84));
    EXPECT_EQ(f.in(0x84), pn532::encode(Bytes{0xD5, 0x07, 0x00, 0x80, 0x00}));

    // A reply longer than the host asks for comes in parts.
    f.face->bulkOut(0x04, pn532::command(pn532::kInListPassiveTarget, Bytes{0x01, 0x00}));
    EXPECT_TRUE(f.in(0x84));  // the ACK
    const Bytes whole = pn532::encode(Bytes{0xD5, 0x4B, 0x01, 0x01, 0x00, 0x04, 0x08, 0x04, 0x04, 0xA1, 0xB2, 0xC3});
    // A take limited to 8 bytes leaves the rest of the frame queued. The next take, with room for
    // 64, returns that remainder, and the two parts joined give the whole frame.
    const auto first = f.in(0x84, 8);
    const auto second = f.in(0x84, 64);
    ASSERT_TRUE(first && second);
    Bytes joined = *first;
    joined.insert(joined.end(), second->begin(), second->end());
    EXPECT_EQ(first->size(), 8u);
    EXPECT_EQ(joined, whole);

    // After PowerDown, the next frame wakes the chip: no HSU wake-up over USB.
    f.face->bulkOut(0x04, pn532::command(pn532::kPowerDown, Bytes{0x20}));
    // PowerDown is answered like any command, with an ACK and a reply.
    EXPECT_TRUE(f.in(0x84) && f.in(0x84));
    f.face->bulkOut(0x04, pn532::command(pn532::kGetFirmwareVersion));
    EXPECT_TRUE(f.in(0x84));
    // The first frame after PowerDown is processed, not lost, so its ACK and reply both arrive and
    // "wake up" is logged.
    EXPECT_TRUE(f.in(0x84)) << "the woken chip answers";
    EXPECT_TRUE(f.logged("wake up"));
}

TEST(UsbFace, Pn533AbortDropsTheReplyStillComing)
{
    Options o;
    // A delay of a minute keeps the reply pending for the whole test.
    o.delayMs = 60000;
    Fixture f("pn533", o);
    f.face->bulkOut(0x04, pn532::command(pn532::kGetFirmwareVersion));
    EXPECT_TRUE(f.in(0x84));  // the ACK comes at once
    ASSERT_TRUE(f.face->due(0x84)) << "the late reply waits";
    // An ACK frame from the host while a reply is pending aborts it. Afterwards due reports
    // nothing scheduled on 0x84.
    f.face->bulkOut(0x04, Bytes(std::begin(pn532::kAck), std::end(pn532::kAck)));
    EXPECT_FALSE(f.face->due(0x84)) << "the host's ACK aborts it";
    EXPECT_TRUE(f.logged("abort (reply dropped)"));
}

}  // namespace
