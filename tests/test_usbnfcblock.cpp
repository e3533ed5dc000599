// The USB NFC readers in a made-up sysfs and /proc, and what keeps libnfc
// from each: a kernel driver bound to it (blacklisted or not), a program
// that has claimed it through usbfs (seen with its device file open, or by
// its name alone, or not at all), or nothing.
#include "usbnfcblock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Kind = rfdll::UsbNfcBlock::Kind;

// Creates the parent directories first, then writes the text followed by a newline, as sysfs and
// /proc files end.
void writeFile(const fs::path &path, const std::string &text)
{
    // Without this, the stream would not open in a fresh tree and nothing would be written.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A scratch directory under the temp path that holds the four roots every library call here is
// pointed at. It is removed when a Tree is made and when it is destroyed, so each Tree starts
// empty.
class Tree {
public:
    // The name carries the process id, which keeps separate test processes apart. Two Trees alive
    // at once in one process would share the same directory.
    Tree() : m_root(fs::temp_directory_path() / ("test_usbnfcblock." + std::to_string(getpid())))
    {
        // Clears what an earlier run left behind if it ended before its destructor ran.
        fs::remove_all(m_root);
        roots.busUsb = (m_root / "sys/bus/usb/devices").string();
        roots.devBusUsb = (m_root / "dev/bus/usb").string();
        roots.proc = (m_root / "proc").string();
        roots.modprobeDir = (m_root / "etc/modprobe.d").string();
        // proc and modprobe.d exist even when no process or .conf is written, so those scans find
        // an empty directory rather than a missing one.
        fs::create_directories(roots.proc);
        fs::create_directories(roots.modprobeDir);
    }
    ~Tree() { fs::remove_all(m_root); }

    // A USB device in port, its first interface bound to driver (none: "").
    void device(const std::string &port, const std::string &id, unsigned bus, unsigned address,
                const std::string &driver = {}, const std::string &serial = {})
    {
        const fs::path dir = fs::path(roots.busUsb) / port;
        // id has the form "vvvv:pppp": "072f:2200" gives idVendor "072f" and idProduct "2200",
        // since substr(5) skips the colon.
        writeFile(dir / "idVendor", id.substr(0, 4));
        writeFile(dir / "idProduct", id.substr(5));
        writeFile(dir / "manufacturer", "Maker");
        writeFile(dir / "product", "Reader");
        if (!serial.empty())
            writeFile(dir / "serial", serial);
        writeFile(dir / "busnum", std::to_string(bus));
        writeFile(dir / "devnum", std::to_string(address));
        // The interface directory is the port plus ":1.0", the way sysfs names interfaces, and the
        // driver link goes there rather than on the device.
        const fs::path iface = fs::path(roots.busUsb) / (port + ":1.0");
        writeFile(iface / "bInterfaceNumber", "00");
        if (!driver.empty())
            fs::create_directory_symlink("../../../../bus/usb/drivers/" + driver, iface / "driver");
        char node[32];
        // Bus and address are padded to three digits: bus 2, address 17 gives "002/017". 32 bytes
        // holds any two unsigned values in this format.
        std::snprintf(node, sizeof node, "%03u/%03u", bus, address);
        // Creates the device file as an ordinary file under devBusUsb.
        writeFile(fs::path(roots.devBusUsb) / node, "");
    }
    // A process: its name, and the files it has open.
    void process(long pid, const std::string &comm, const std::vector<std::string> &open = {})
    {
        const fs::path dir = fs::path(roots.proc) / std::to_string(pid);
        writeFile(dir / "comm", comm);
        fs::create_directories(dir / "fd");
        // Descriptor numbers start at 3, after stdin, stdout and stderr. Each open file becomes a
        // link fd/N that points at the given path.
        int fd = 3;
        for (const std::string &file : open)
            fs::create_symlink(file, dir / "fd" / std::to_string(fd++));
    }

    // Public so that tests can build their expected paths from the same roots the library gets.
    rfdll::UsbNfcRoots roots;

private:
    fs::path m_root;
};

// Of three devices, only the two readers come back and the 0403:6001 serial adapter does not. An
// unbound reader comes back with an empty driver list.
TEST(UsbNfcBlock, ListsTheReadersLibnfcDrives)
{
    Tree t;
    t.device("1-1", "072f:2200", 1, 2, "usbfs", "X1");
    t.device("1-2", "0403:6001", 1, 3, "ftdi_sio");  // a serial adapter
    t.device("2-1.4", "04e6:5591", 2, 17);
    const std::vector<rfdll::UsbNfcDevice> found = rfdll::usbNfcDevices(t.roots);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].device, "1-1");
    EXPECT_EQ(found[0].node, t.roots.devBusUsb + "/001/002");
    EXPECT_EQ(found[0].drivers, std::vector<std::string>{"usbfs"});
    // The description gives vendor:product, manufacturer, product, the serial or "no serial
    // number", then the port, bus and device.
    EXPECT_EQ(rfdll::describe(found[0]), "072f:2200 Maker Reader, serial X1, in USB port 1-1 (bus 1, device 2)");
    EXPECT_EQ(found[1].node, t.roots.devBusUsb + "/002/017");
    EXPECT_TRUE(found[1].drivers.empty());
    EXPECT_EQ(rfdll::describe(found[1]),
              "04e6:5591 Maker Reader, no serial number, in USB port 2-1.4 (bus 2, device 17)");
    // libnfc's names for them, by bus and address however padded.
    EXPECT_EQ(rfdll::deviceOfConnstring(found, "acr122_usb:001:002"), &found[0]);
    EXPECT_EQ(rfdll::deviceOfConnstring(found, "pn53x_usb:2:17"), &found[1]);
    // These find nothing: an address no reader has (001:003 is the serial adapter), a serial
    // connstring, a missing address, an empty driver and a bus that is not a number.
    for (const char *other : {"pn53x_usb:001:003", "pn532_uart:/dev/ttyUSB0", "acr122_usb:001:", ":1:2", "x:1a:2"})
        EXPECT_EQ(rfdll::deviceOfConnstring(found, other), nullptr) << other;
}

TEST(UsbNfcBlock, WhatKeepsLibnfcFromIt)
{
    struct Case {
        const char *name;
        std::string driver;
        std::string blacklist;  // a file in modprobe.d, or none
        std::vector<std::pair<long, std::string>> processes;
        bool opensNode;  // the last process has the reader's device file open
        Kind kind;
        long pid;
        std::string program;
        bool seenOpen;
        std::vector<std::string> commands;
    };
    const std::string stopPcscd = "sudo systemctl stop pcscd.socket pcscd.service";
    const std::string blacklist = "printf 'blacklist pn533_usb\\nblacklist pn533\\nblacklist nfc\\n' | sudo tee "
                                  "/etc/modprobe.d/blacklist-libnfc.conf";
    // In "free" a running pcscd does not matter, because no driver holds the reader. With a
    // blacklist already present, only a "#" line follows the modprobe command.
    const Case cases[] = {
        {"free", "", "", {{10, "pcscd"}}, false, Kind::None, 0, "", false, {}},
        {"kernel driver, no blacklist",
         "pn533_usb",
         "",
         {},
         false,
         Kind::KernelDriver,
         0,
         "",
         false,
         {"sudo modprobe -r pn533_usb", "# and to keep it off from the next boot on, libnfc's blacklist:", blacklist}},
        {"kernel driver, blacklisted (by the other spelling)",
         "pn533_usb",
         "# ours\n  blacklist pn533-usb  \n",
         {},
         false,
         Kind::KernelDriver,
         0,
         "",
         false,
         {"sudo modprobe -r pn533_usb", "#"}},
        {"pcscd seen by its name",
         "usbfs",
         "",
         {{5, "bash"}, {812, "pcscd"}},
         false,
         Kind::Claimed,
         812,
         "pcscd",
         false,
         {stopPcscd}},
        {"pcscd seen with the file open",
         "usbfs",
         "",
         {{812, "pcscd"}},
         true,
         Kind::Claimed,
         812,
         "pcscd",
         true,
         {stopPcscd}},
        {"another program seen with the file open",
         "usbfs",
         "",
         {{812, "pcscd"}, {900, "reader tool"}},
         true,
         Kind::Claimed,
         900,
         "reader tool",
         true,
         {"# close reader tool (process 900)"}},
        {"the library's own bridge",
         "usbfs",
         "",
         {{812, "pcscd"}, {901, "rfnfcbridge"}},
         true,
         Kind::Claimed,
         901,
         "rfnfcbridge",
         true,
         {"# close the connection"}},
        {"claimed, nobody to be seen",
         "usbfs",
         "",
         {{5, "bash"}},
         false,
         Kind::Claimed,
         0,
         "",
         false,
         {"sudo fuser -v"}},
    };
    // Each case gets its own Tree. The previous one is destroyed at the end of its iteration,
    // before the next one reuses the same path.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        // The reader is always in port 1-1, bus 1, device 2, so its device file is 001/002.
        t.device("1-1", "072f:2200", 1, 2, c.driver);
        if (!c.blacklist.empty())
            writeFile(fs::path(t.roots.modprobeDir) / "mine.conf", c.blacklist);
        // Only the last process may hold the reader's file open. Every other process holds
        // /dev/null, so each fd directory has an entry.
        for (std::size_t i = 0; i < c.processes.size(); ++i) {
            const bool last = i + 1 == c.processes.size();
            t.process(c.processes[i].first, c.processes[i].second,
                      last && c.opensNode ? std::vector<std::string>{t.roots.devBusUsb + "/001/002"}
                                          : std::vector<std::string>{"/dev/null"});
        }
        const std::vector<rfdll::UsbNfcDevice> found = rfdll::usbNfcDevices(t.roots);
        ASSERT_EQ(found.size(), 1u);
        const rfdll::UsbNfcBlock b = rfdll::usbNfcBlock(found[0], "operator", t.roots);
        EXPECT_EQ(b.kind, c.kind);
        EXPECT_EQ(b.pid, c.pid);
        EXPECT_EQ(b.program, c.program);
        EXPECT_EQ(b.seenOpen, c.seenOpen);
        ASSERT_EQ(b.commands.size(), c.commands.size());
        for (std::size_t i = 0; i < c.commands.size(); ++i)
            EXPECT_TRUE(b.commands[i].starts_with(c.commands[i])) << b.commands[i];
        // why is empty exactly when nothing blocks the reader.
        EXPECT_EQ(b.why.empty(), c.kind == Kind::None) << b.why;
        if (c.kind == Kind::KernelDriver) {
            // blacklistFile is set only when a blacklist was written for the case.
            EXPECT_EQ(b.blacklistFile.empty(), c.blacklist.empty());
        }
        // The trace's words: the reader, why, and what to run.
        const std::string note = rfdll::usbNfcBlockNote({"acr122_usb:001:002"}, t.roots);
        if (c.kind == Kind::None) {
            EXPECT_EQ(note, "");
        } else {
            EXPECT_TRUE(note.starts_with("USB NFC reader 072f:2200 Maker Reader, no serial number, in USB port 1-1 "
                                         "(bus 1, device 2): " +
                                         b.why + ". "))
                << note;
            EXPECT_NE(note.find(rfdll::inWords(b.commands)), std::string::npos) << note;
        }
    }
}

// FIFOs where files are expected (a .conf in modprobe.d, a process's name)
// are passed over, never waited on; numbers that are not numbers make no
// device file.
TEST(UsbNfcBlock, HostileTree)
{
    Tree t;
    // A reader bound to pn533_usb, with no blacklist among the readable files.
    t.device("1-1", "04e6:5591", 1, 2, "pn533_usb");
    ASSERT_EQ(::mkfifo((fs::path(t.roots.modprobeDir) / "fifo.conf").c_str(), 0644), 0);
    t.process(812, "pcscd");
    fs::remove(fs::path(t.roots.proc) / "812/comm");
    // The process's name file is replaced by a FIFO.
    ASSERT_EQ(::mkfifo((fs::path(t.roots.proc) / "812/comm").c_str(), 0644), 0);
    // A second reader at 2-1 with no interface and no names, whose bus and device numbers are not
    // numbers.
    writeFile(fs::path(t.roots.busUsb) / "2-1/idVendor", "072f");
    writeFile(fs::path(t.roots.busUsb) / "2-1/idProduct", "2200");
    writeFile(fs::path(t.roots.busUsb) / "2-1/busnum", "1; rm");
    writeFile(fs::path(t.roots.busUsb) / "2-1/devnum", "../../x");
    const std::vector<rfdll::UsbNfcDevice> found = rfdll::usbNfcDevices(t.roots);
    ASSERT_EQ(found.size(), 2u);
    // It is still listed, but no device file path is built for it.
    EXPECT_EQ(found[1].node, "");
    const rfdll::UsbNfcBlock driver = rfdll::usbNfcBlock(found[0], "operator", t.roots);
    EXPECT_EQ(driver.kind, Kind::KernelDriver);
    EXPECT_EQ(driver.blacklistFile, "");
    // Claimed through usbfs, the only process's name a FIFO: nobody named.
    fs::remove(fs::path(t.roots.busUsb) / "1-1:1.0/driver");
    fs::create_directory_symlink("../../../../bus/usb/drivers/usbfs", fs::path(t.roots.busUsb) / "1-1:1.0/driver");
    // The devices are listed again because found still holds the pn533_usb driver read earlier.
    const rfdll::UsbNfcBlock claimed = rfdll::usbNfcBlock(rfdll::usbNfcDevices(t.roots)[0], "operator", t.roots);
    EXPECT_EQ(claimed.kind, Kind::Claimed);
    EXPECT_EQ(claimed.pid, 0);
    // The reader at 2-1 has no interface and no driver, so nothing blocks it.
    EXPECT_EQ(rfdll::usbNfcBlock(found[1], "operator", t.roots).kind, Kind::None);
}

// A device's attributes that are no sysfs attributes: a FIFO is not waited
// on (it would be for ever), and a file without end is read only as far as
// a sysfs attribute can be long.
TEST(UsbNfcBlock, HostileAttributes)
{
    Tree t;
    // A reader with serial S1 and no driver.
    t.device("1-1", "072f:2200", 1, 2, "", "S1");
    const fs::path dir = fs::path(t.roots.busUsb) / "1-1";
    fs::remove(dir / "serial");
    ASSERT_EQ(::mkfifo((dir / "serial").c_str(), 0644), 0);
    std::ofstream(dir / "product") << std::string(1 << 20, 'x');
    const std::vector<rfdll::UsbNfcDevice> found = rfdll::usbNfcDevices(t.roots);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].usb.serial, "");
    EXPECT_EQ(found[0].usb.productName, std::string(4096, 'x'));
    // The bad attributes do not stop the others from being read.
    EXPECT_EQ(found[0].busnum, 1u);
}

TEST(UsbNfcBlock, CommandsInWords)
{
    // The first command reads Run "…". A "#" line adds its text after "; ". A command after a
    // comment line reads run "…" in lower case. An empty list gives "".
    EXPECT_EQ(rfdll::inWords({"sudo usermod -aG plugdev op", "# then log out and in again"}),
              "Run \"sudo usermod -aG plugdev op\"; then log out and in again");
    EXPECT_EQ(rfdll::inWords({"sudo modprobe -r x", "# and to keep it off:", "printf y"}),
              "Run \"sudo modprobe -r x\"; and to keep it off: run \"printf y\"");
    EXPECT_EQ(rfdll::inWords({}), "");
}

}  // namespace
