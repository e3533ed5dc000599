// Who a reader is and where it is now, in a made-up sysfs: the same
// adapter by whatever tty name it comes back with, and never another one.
#include "identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A tty on a USB adapter, as sysfs shows it.
struct Tty {
    std::string name;                     // ttyUSB0
    std::string usbPort;                  // 1-1.2
    std::string vendor, product, serial;  // serial "" for none
    std::string interface = "00";
    std::string number = "";  // its "dev" in sysfs ("188:0"), or none
};

// A made-up system under a folder of its own: /sys/class/tty, the USB
// devices, and /dev, where each tty's node is a link to /dev/null (a
// character device, as a tty's node is).
class System {
public:
    System() : m_root(fs::temp_directory_path() / ("test_identity." + std::to_string(getpid())))
    {
        fs::remove_all(m_root);
        fs::create_directories(m_root / "dev");
        m_roots.classTty = (m_root / "sys/class/tty").string();
        m_roots.busUsb = (m_root / "sys/bus/usb/devices").string();
        m_roots.dev = (m_root / "dev").string();
        fs::create_directories(m_roots.classTty);
        fs::create_directories(m_roots.busUsb);
    }
    ~System() { fs::remove_all(m_root); }

    // Unplugs every adapter: their ttys and nodes go.
    void unplugAll()
    {
        fs::remove_all(m_root / "sys");
        fs::remove_all(m_root / "dev");
        fs::create_directories(m_roots.classTty);
        fs::create_directories(m_roots.busUsb);
        fs::create_directories(m_root / "dev");
    }
    void plug(const Tty &t, bool node = true)
    {
        const fs::path device = usbDevice(t.usbPort, t.vendor, t.product, t.serial, 1, 5);
        const fs::path interface = device / (t.usbPort + ":1." + t.interface);
        writeFile(interface / "bInterfaceNumber", t.interface);
        fs::create_directories(interface / t.name);
        const fs::path entry = fs::path(m_roots.classTty) / t.name;
        fs::create_directories(entry);
        fs::create_directory_symlink(interface / t.name, entry / "device");
        if (!t.number.empty())
            writeFile(entry / "dev", t.number);
        if (node)
            fs::create_symlink("/dev/null", fs::path(m_roots.dev) / t.name);
    }
    // A USB device folder, and its entry in /sys/bus/usb/devices.
    fs::path usbDevice(const std::string &port, const std::string &vendor, const std::string &product,
                       const std::string &serial, int bus, int address)
    {
        const fs::path dir = m_root / "sys/devices/pci0000:00/0000:00:14.0/usb1" / port;
        if (fs::exists(dir))
            return dir;
        writeFile(dir / "idVendor", vendor);
        writeFile(dir / "idProduct", product);
        if (!serial.empty())
            writeFile(dir / "serial", serial);
        writeFile(dir / "busnum", std::to_string(bus));
        writeFile(dir / "devnum", std::to_string(address));
        fs::create_directory_symlink(dir, fs::path(m_roots.busUsb) / port);
        return dir;
    }
    std::string node(const std::string &name) const { return (fs::path(m_roots.dev) / name).string(); }
    const rfdll::SystemRoots &roots() const { return m_roots; }
    const fs::path &root() const { return m_root; }

private:
    fs::path m_root;
    rfdll::SystemRoots m_roots;
};

const Tty kFtdi{"ttyUSB0", "1-1.2", "0403", "6001", "A1B2C3"};
const Tty kCh340{"ttyUSB0", "1-1.2", "1a86", "7523", ""};

Tty with(Tty t, const std::string &name, const std::string &usbPort)
{
    t.name = name;
    t.usbPort = usbPort;
    return t;
}

// The reader connected on the first tty of before, listed by its node;
// then every adapter unplugged and after plugged in: where findSerial
// finds it.
TEST(Identity, FindsTheSameAdapterOnly)
{
    struct Case {
        const char *name;
        std::vector<Tty> before;
        std::vector<Tty> after;
        std::string found;  // the tty found, "" for none
    };
    Tty other = kFtdi;
    other.serial = "Z9Y8X7";
    Tty dualA = with(kFtdi, "ttyUSB0", "1-1"), dualB = with(kFtdi, "ttyUSB1", "1-1");
    dualA.product = dualB.product = "6010";
    dualB.interface = "01";
    Tty wrongNumber = with(kFtdi, "ttyUSB1", "1-1.2");
    wrongNumber.number = "188:1";  // the node at /dev/ttyUSB1 is another device (1:3)
    Tty rightNumber = wrongNumber;
    rightNumber.number = "1:3";
    const Case cases[] = {
        {"the same node", {kFtdi}, {kFtdi}, "ttyUSB0"},
        {"back as ttyUSB1", {kFtdi}, {with(kFtdi, "ttyUSB1", "1-1.2")}, "ttyUSB1"},
        {"with its serial number, in another USB port", {kFtdi}, {with(kFtdi, "ttyUSB3", "2-4")}, "ttyUSB3"},
        {"another adapter of the same kind", {kFtdi}, {other}, ""},
        {"another kind of adapter in the same port", {kFtdi}, {kCh340}, ""},
        {"the right one among others",
         {kFtdi},
         {with(other, "ttyUSB0", "1-3"), with(kFtdi, "ttyUSB1", "1-4")},
         "ttyUSB1"},
        {"no serial number, the same USB port", {kCh340}, {with(kCh340, "ttyUSB1", "1-1.2")}, "ttyUSB1"},
        {"no serial number, another USB port", {kCh340}, {with(kCh340, "ttyUSB1", "1-1.3")}, ""},
        {"a two-port adapter, the reader on its second port",
         {dualB, dualA},
         {with(dualA, "ttyUSB2", "1-1"), with(dualB, "ttyUSB3", "1-1")},
         "ttyUSB3"},
        {"two with one serial number, one in the old port",
         {kFtdi},
         {with(kFtdi, "ttyUSB0", "1-3"), with(kFtdi, "ttyUSB1", "1-1.2")},
         "ttyUSB1"},
        {"two with one serial number, neither in the old port",
         {kFtdi},
         {with(kFtdi, "ttyUSB0", "1-3"), with(kFtdi, "ttyUSB1", "1-4")},
         ""},
        {"sysfs's device number is not the node's", {kFtdi}, {wrongNumber}, ""},
        {"sysfs's device number is the node's", {kFtdi}, {rightNumber}, "ttyUSB1"},
        {"not back", {kFtdi}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        System sys;
        for (const Tty &t : c.before)
            sys.plug(t);
        const rfdll::ReaderIdentity id = rfdll::serialIdentity(sys.node(c.before.front().name), sys.roots());
        ASSERT_TRUE(id.usb);
        EXPECT_EQ(id.vendor, c.before.front().vendor);
        EXPECT_EQ(id.usbPort, c.before.front().usbPort);
        EXPECT_EQ(id.interface, c.before.front().interface);
        sys.unplugAll();
        for (const Tty &t : c.after)
            sys.plug(t);
        EXPECT_EQ(rfdll::findSerial(id, sys.roots()).value_or(""), c.found.empty() ? "" : sys.node(c.found));
    }
}

// A tty that sysfs has, whose node is not made yet (the system is still
// making it after a plug-in), is not there yet.
TEST(Identity, NoNodeYet)
{
    System sys;
    sys.plug(kFtdi);
    const rfdll::ReaderIdentity id = rfdll::serialIdentity(sys.node("ttyUSB0"), sys.roots());
    sys.unplugAll();
    sys.plug(with(kFtdi, "ttyUSB1", "1-1.2"), false);
    EXPECT_FALSE(rfdll::findSerial(id, sys.roots()));
}

// A port that is on no USB device is known by its path as listed: a link
// of another name to an adapter's node (as in /dev/serial/by-id) finds the
// adapter, and a link to something that is no tty of sysfs is the path.
TEST(Identity, ByPath)
{
    System sys;
    sys.plug(kFtdi);
    const fs::path byId = sys.root() / "by-id/usb-FTDI_FT232R_A1B2C3-if00-port0";
    fs::create_directories(byId.parent_path());
    fs::create_symlink(sys.node("ttyUSB0"), byId);
    const rfdll::ReaderIdentity linked = rfdll::serialIdentity(byId.string(), sys.roots());
    EXPECT_TRUE(linked.usb);
    EXPECT_EQ(linked.serial, "A1B2C3");

    const fs::path plain = sys.root() / "reader";
    fs::create_symlink("/dev/null", plain);
    const rfdll::ReaderIdentity id = rfdll::serialIdentity(plain.string(), sys.roots());
    EXPECT_FALSE(id.usb);
    EXPECT_EQ(id.path, plain.string());
    EXPECT_EQ(rfdll::findSerial(id, sys.roots()).value_or(""), plain.string());
    fs::remove(plain);
    EXPECT_FALSE(rfdll::findSerial(id, sys.roots()));
    fs::create_directories(plain);  // there again, but no device
    EXPECT_FALSE(rfdll::findSerial(id, sys.roots()));
    EXPECT_FALSE(rfdll::serialIdentity((sys.root() / "absent").string(), sys.roots()).usb);
}

// A USB reader that libnfc names by bus and address: the same device by
// the address it has now, in the connection string's own form.
TEST(Identity, UsbReader)
{
    System sys;
    sys.usbDevice("1-1.2", "072f", "2200", "", 1, 5);
    sys.usbDevice("3-1", "04e6", "5591", "S1", 3, 2);
    EXPECT_FALSE(rfdll::usbReaderIdentity("pn53x_usb:001:009", sys.roots()));
    EXPECT_FALSE(rfdll::usbReaderIdentity("pn53x_usb", sys.roots()));
    EXPECT_FALSE(rfdll::usbReaderIdentity("pn53x_usb:x:5", sys.roots()));
    const std::optional<rfdll::ReaderIdentity> id = rfdll::usbReaderIdentity("acr122_usb:001:005", sys.roots());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->vendor, "072f");
    EXPECT_EQ(id->usbPort, "1-1.2");
    const std::optional<rfdll::ReaderIdentity> serial = rfdll::usbReaderIdentity("pn53x_usb:3:2", sys.roots());
    ASSERT_TRUE(serial);

    sys.unplugAll();
    EXPECT_FALSE(rfdll::findUsbReader(*id, sys.roots()));
    sys.usbDevice("1-1.2", "072f", "2200", "", 1, 11);
    sys.usbDevice("2-1", "04e6", "5591", "S1", 2, 7);
    EXPECT_EQ(rfdll::findUsbReader(*id, sys.roots()).value_or(""), "acr122_usb:001:011");
    EXPECT_EQ(rfdll::findUsbReader(*serial, sys.roots()).value_or(""), "pn53x_usb:2:7");
    sys.unplugAll();
    sys.usbDevice("1-1.3", "072f", "2200", "", 1, 12);  // the same kind, in another USB port
    sys.usbDevice("2-1", "04e6", "5591", "S2", 2, 8);   // the same kind, another serial number
    EXPECT_FALSE(rfdll::findUsbReader(*id, sys.roots()));
    EXPECT_FALSE(rfdll::findUsbReader(*serial, sys.roots()));
}

TEST(Identity, SameReader)
{
    rfdll::ReaderIdentity ftdi;
    ftdi.path = "/dev/ttyUSB0";
    ftdi.usb = true;
    ftdi.vendor = "0403";
    ftdi.product = "6001";
    ftdi.serial = "A1B2C3";
    ftdi.usbPort = "1-1.2";
    ftdi.interface = "00";
    rfdll::ReaderIdentity pty;
    pty.path = "/dev/pts/3";
    struct Case {
        const char *name;
        rfdll::ReaderIdentity a, b;
        bool same;
    };
    auto change = [](rfdll::ReaderIdentity id, auto how) {
        how(id);
        return id;
    };
    const rfdll::ReaderIdentity noSerial = change(ftdi, [](auto &i) { i.serial.clear(); });
    const Case cases[] = {
        {"itself", ftdi, ftdi, true},
        {"another node, another USB port", ftdi,
         change(ftdi,
                [](auto &i) {
                    i.path = "/dev/ttyUSB1";
                    i.usbPort = "2-1";
                }),
         true},
        {"another serial number", ftdi, change(ftdi, [](auto &i) { i.serial = "X"; }), false},
        {"another interface", ftdi, change(ftdi, [](auto &i) { i.interface = "01"; }), false},
        {"another product", ftdi, change(ftdi, [](auto &i) { i.product = "6010"; }), false},
        {"no serial number, the same port", noSerial, change(noSerial, [](auto &i) { i.path = "/dev/ttyUSB1"; }), true},
        {"no serial number, another port", noSerial, change(noSerial, [](auto &i) { i.usbPort = "1-1.3"; }), false},
        {"a path, the same", pty, pty, true},
        {"a path, another", pty, change(pty, [](auto &i) { i.path = "/dev/pts/4"; }), false},
        {"a PN532, another firmware", change(pty, [](auto &i) { i.firmware = "1.6"; }),
         change(pty, [](auto &i) { i.firmware = "1.4"; }), false},
        {"USB and a path", ftdi, change(pty, [](auto &i) { i.path = "/dev/ttyUSB0"; }), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rfdll::sameReader(c.a, c.b), c.same);
        EXPECT_EQ(rfdll::sameReader(c.b, c.a), c.same);
    }
}

}  // namespace
