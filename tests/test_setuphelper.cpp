// The setup helper's logic: what it says of each port, over real
// pseudo-terminals played by the virtual reader and a made-up sysfs, the
// fixes it offers, and the udev rule it writes.
#include "configwords.h"
#include "holderseen.h"
#include "porttest.h"
#include "ports_sysfs.h"
#include "portwords.h"
#include "readertest.h"
#include "supportreport.h"
#include "udevrule.h"
#include "userconfig.h"
#include "virtualreader.h"

#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using portsetup::Fix;
using portsetup::Port;
using rfdll::PortState;

// These declarations let the types travel through QVariant, which QTest's data columns and QFETCH
// use.
Q_DECLARE_METATYPE(PortState)
Q_DECLARE_METATYPE(Port)
Q_DECLARE_METATYPE(std::vector<Port>)

namespace fs = std::filesystem;

namespace {

// The survey's answer timeout; expected texts such as "within 300 ms" are built from it.
constexpr int kTimeoutMs = 300;

// The context shared by most tests: the user given, the privileged program's full path, the sysfs
// tty folder and kTimeoutMs, with the remaining fields left empty.
portsetup::Context context(const std::string &user = "alice", const std::string &sysClassTty = "/sys/class/tty")
{
    // No console, whatever this machine's is: the test's ttyS0 is a port.
    portsetup::Context c{user, "/usr/lib/rfreader/rfreader-port-access", sysClassTty, kTimeoutMs, {}, {}};
    // consoleNeverOffered and portAccess point this at a file of their own when a console must be
    // known.
    c.activeConsole = "/nonexistent/console/active";
    return c;
}

// Converts Qt strings for the library's std::string interfaces.
std::string str(const QString &s) { return s.toStdString(); }

// A process that sleeps until it is ended, with path (if any) open as its
// standard input.
class Sleeper {
public:
    // The process's standard input is opened from path, so it keeps the port open for as long as
    // this object lives.
    explicit Sleeper(const QString &path = {})
    {
        if (!path.isEmpty())
            m_process.setStandardInputFile(path);
        // 600 seconds outlasts any test; the destructor ends it sooner.
        m_process.start("sleep", {"600"});
        m_process.waitForStarted();
    }
    // Killing and waiting leaves no process behind still holding the port for the tests that
    // follow.
    ~Sleeper()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Expected texts such as "held by process N (sleep)" are built from this.
    long pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

// The PID of a process that has ended and been waited for.
long deadPid()
{
    QProcess p;
    p.start("true", {});
    p.waitForStarted();
    // The PID is read while the process still runs; once it has finished, QProcess reports 0.
    const long pid = p.processId();
    p.waitForFinished();
    return pid;
}

// Makes any missing parent folders and overwrites the file.
void writeFile(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A USB device in a made-up sysfs under root: its folder, with the
// attributes a real one has where the device has them.
fs::path usbDevice(const fs::path &root, const std::string &name, const std::string &vendor, const std::string &product,
                   const std::string &manufacturer, const std::string &productName, const std::string &serial)
{
    // A fixed PCI path under the made-up sysfs root, with the device's folder named, for example,
    // "1-1".
    const fs::path dir = root / "devices/pci0000:00/0000:00:14.0/usb1" / name;
    writeFile(dir / "idVendor", vendor + "\n");
    writeFile(dir / "idProduct", product + "\n");
    writeFile(dir / "manufacturer", manufacturer + "\n");
    writeFile(dir / "product", productName + "\n");
    // With no serial file the adapter is expected to be described with "no serial number".
    if (!serial.empty())
        writeFile(dir / "serial", serial + "\n");
    return dir;
}

// /sys/class/tty/NAME, its device link to device, and the device's driver.
void ttyEntry(const fs::path &root, const std::string &name, const fs::path &device, const std::string &driver)
{
    // Every tty entry lives under class/tty, where the library looks for ports.
    const fs::path entry = root / "class/tty" / name;
    fs::create_directories(entry);
    fs::create_directories(device);
    // The device link points at the device folder, as in real sysfs, so the library can follow it
    // up to the USB attributes.
    fs::create_directory_symlink(device, entry / "device");
    // An empty driver makes no driver link, as for the built-in serial ports, which then show no
    // adapter.
    if (!driver.empty()) {
        fs::create_directories(root / "bus/usb/drivers" / driver);
        fs::create_directory_symlink(root / "bus/usb/drivers" / driver, device / "driver");
    }
}

// What a survey of one port says, from a child process that has given up
// root for nobody's user and group, so that the port's permissions apply.
struct Unprivileged {
    // The defaults stand until the child's answer is decoded.
    PortState state = PortState::Absent;
    // line is what stateLine gives and details what details gives, both as the child computed
    // them.
    QString line, details;
    QList<QStringList> fixes;  // each fix: its label, then what pkexec would run
};

// Runs survey in a forked child without root, so the port's real owner, group and mode decide;
// returns nothing if the pipe, the child or its answer fails.
std::optional<Unprivileged> surveyAsNobody(const QString &path, const std::string &sysClassTty)
{
    // O_CLOEXEC keeps the pipe's ends out of any program the library runs.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    const std::string port = str(path);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(out[0]);
        // Supplementary groups and the group are dropped before the user, because once the uid is
        // no longer root neither of those calls would be allowed.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        const portsetup::Context c = context("nobody", sysClassTty);
        const std::vector<Port> ports = portsetup::survey({port}, c);
        // Fields are joined with NUL bytes: the state as a number, then the state line, then the
        // details.
        std::string text = std::to_string(int(ports.at(0).report.state)) + '\0' + portsetup::stateLine(ports[0], c) +
                           '\0' + portsetup::details(ports[0], c);
        // Each fix follows as another NUL-separated field: its label, then each privileged
        // argument preceded by the byte 0x1f.
        for (const Fix &f : ports[0].fixes) {
            text += '\0' + f.label;
            for (const std::string &a : f.privileged)
                text += '\x1f' + a;
        }
        // One write carries the whole answer; the exit status tells the parent whether it all went
        // through.
        const bool ok = ::write(out[1], text.data(), text.size()) == ssize_t(text.size());
        // _exit skips the atexit handlers and stdio flushing inherited from the parent, which the
        // child must not run.
        _exit(ok ? 0 : 1);
    }
    ::close(out[1]);
    QByteArray text;
    char buffer[4096];
    pollfd p{out[0], POLLIN, 0};
    for (;;) {
        // Each read waits at most 10 seconds; a child that goes silent ends the loop instead of
        // hanging the test.
        if (::poll(&p, 1, 10000) != 1)
            break;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // Zero is end of file and a negative value is an error; either ends the answer.
        if (n <= 0)
            break;
        text.append(buffer, n);
    }
    ::close(out[0]);
    int status = 0;
    // The child is always reaped, and its status decides whether the answer counts.
    waitpid(pid, &status, 0);
    const QList<QByteArray> parts = text.split('\0');
    // A failed child or fewer than three fields (state, line, details) gives nothing, which the
    // caller's QVERIFY reports.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || parts.size() < 3)
        return std::nullopt;
    Unprivileged u{PortState(parts[0].toInt()), QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2]), {}};
    for (qsizetype i = 3; i < parts.size(); ++i)
        u.fixes += QString::fromUtf8(parts[i]).split('\x1f');
    return u;
}

// A strict reading of one udev rule line (udev(7)): comma-separated keys,
// each NAME or NAME{attribute}, an operator, and a value in double quotes
// without quotes or backslashes inside. Match keys compare (== !=),
// assignment keys assign (= += -= :=), and keys that only match cannot be
// assigned to. Returns the keys as "NAME{attr}", operator, value; nothing
// when the line breaks any of that.
struct RuleKey {
    QString key, op, value;
    // Defaulted equality lets QCOMPARE compare whole lists of keys.
    bool operator==(const RuleKey &) const = default;
};

std::optional<QList<RuleKey>> parseRule(const QString &line)
{
    // Names that udev only compares; assigning to one makes the line invalid.
    static const QStringList matchOnly{"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVERS",
                                       "ATTRS",  "TAGS",    "TEST",   "PROGRAM", "RESULT",    "CONST"};
    // Names that may either be compared or assigned.
    static const QStringList either{"NAME", "SYMLINK", "ATTR", "SYSCTL", "ENV", "TAG", "DRIVER"};
    // Names that may only be assigned; comparing one makes the line invalid.
    static const QStringList assignOnly{"OWNER", "GROUP", "MODE",   "SECLABEL", "RUN",
                                        "LABEL", "GOTO",  "IMPORT", "OPTIONS"};
    // These names must carry {attribute}; every other name must not.
    static const QStringList withAttribute{"ATTR", "ATTRS", "SYSCTL", "ENV", "CONST", "SECLABEL"};
    // Captures the name, the optional attribute, the operator and the value; the value's class
    // excludes '"' and '\', so an escaped quote inside a value fails to match.
    static const QRegularExpression keyPattern(
        "^\\s*([A-Z_]+)(?:\\{([A-Za-z0-9_.:/*-]+)\\})?\\s*(==|!=|\\+=|-=|:=|=)\\s*\"([^\"\\\\]*)\"\\s*$");

    QList<RuleKey> keys;
    QString rest = line;
    // Runs until only blanks remain; a wholly blank line gives an empty list, not a failure.
    while (!rest.trimmed().isEmpty()) {
        // Up to the next comma outside a value.
        qsizetype end = 0;
        bool quoted = false;
        // A comma only ends a key outside quotes: in ATTRS{serial}=="A,B" the comma belongs to the
        // value.
        for (; end < rest.size() && (quoted || rest[end] != ','); ++end)
            if (rest[end] == '"')
                quoted = !quoted;
        // Each key must match the whole pattern from start to end, so two keys with no comma
        // between them fail.
        const QRegularExpressionMatch m = keyPattern.match(rest.left(end));
        if (!m.hasMatch())
            return std::nullopt;
        const QString name = m.captured(1), attribute = m.captured(2), op = m.captured(3);
        const bool matches = op == "==" || op == "!=";
        // A name in none of the three lists, such as BOGUS, refuses the line.
        if (!matchOnly.contains(name) && !either.contains(name) && !assignOnly.contains(name))
            return std::nullopt;
        // For example OWNER=="root" and ATTRS{idVendor}="0403" are both refused here.
        if ((matchOnly.contains(name) && !matches) || (assignOnly.contains(name) && matches))
            return std::nullopt;
        // Refuses a missing attribute where one is needed, as in ENV="1", and an attribute where
        // none is allowed.
        if (withAttribute.contains(name) == attribute.isEmpty())
            return std::nullopt;
        // The key is stored as NAME{attr} so expected lists can be written in the same form.
        keys += {attribute.isEmpty() ? name : name + "{" + attribute + "}", op, m.captured(4)};
        // No comma was found, so this was the last key.
        if (end == rest.size())
            break;
        // Skips past the comma to the next key.
        rest = rest.mid(end + 1);
        // Text after a comma that is only blanks is a trailing comma, which the line is refused
        // for.
        if (rest.trimmed().isEmpty())
            return std::nullopt;  // a trailing comma
    }
    return keys;
}

// A stand-in for udevadm that logs its arguments, one run a line, and ends
// with the status given.
class FakeUdevadm {
public:
    // The script appends its arguments to a log named after itself in its own folder, so two fakes
    // in different folders log apart; it exits with the given status.
    explicit FakeUdevadm(int status = 0)
    {
        writeFile(path(), "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexit " + std::to_string(status) + "\n");
        // Owner read, write and execute, so the library can run it as a program.
        fs::permissions(path(), fs::perms::owner_all);
    }
    std::string path() const { return str(m_dir.filePath("udevadm")); }
    // One entry per run; a fake that never ran has no log and gives an empty list.
    QStringList runs() const
    {
        QFile log(m_dir.filePath("udevadm.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        // SkipEmptyParts drops the empty piece after the log's final line end.
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private:
    // The folder, script and log are removed with the object.
    QTemporaryDir m_dir;
};

// The whole file as bytes; a missing file gives "".
std::string fileText(const fs::path &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Each private slot is one test; a slot ending in _data fills the rows its namesake reads with
// QFETCH.
class SetupHelper : public QObject {
    Q_OBJECT
private slots:
    // One survey of ports in every state a user can meet, in the library's
    // order and numbering; the lock file of a process that has gone holds
    // nothing. The holders are the asking user's own processes, told by uid
    // whatever name the user goes by (here one that is not the account's),
    // so they are not said to be another user's.
    void statesOfPorts()
    {
        // Gives a folder in which the absent port's path never exists.
        QTemporaryDir dir;
        // Five virtual readers: the ones with --silent never answer, and reader answers as a
        // reader.
        VirtualReader silent({"--silent"}), reader, heldOpen({"--silent"}), lockedLive({"--silent"}),
            lockedDead({"--silent"});
        for (VirtualReader *r : {&silent, &reader, &heldOpen, &lockedLive, &lockedDead})
            QVERIFY(r->started());
        // holder keeps heldOpen's port open; lockOwner opens no port and only lends its live PID
        // to a lock file.
        const Sleeper holder(heldOpen.path()), lockOwner;
        const LockFile live(lockNameOf(lockedLive.path()), lockOwner.pid());
        // A lock whose owner has ended is stale, so lockedDead is expected to be silent, not held.
        const LockFile dead(lockNameOf(lockedDead.path()), deadPid());
        QVERIFY(live.made() && dead.made());
        const QString absent = dir.filePath("ttyUSB7");

        struct Row {
            QString path;
            PortState state;
            QString line;
        };
        const QString silence = QString("no reader answered within %1 ms").arg(kTimeoutMs);
        // The rows go to survey in this order, so each one's com number is its position plus one.
        const Row rows[] = {
            {absent, PortState::Absent, "absent"},
            {silent.path(), PortState::Silent, silence},
            {reader.path(), PortState::Reader, "reader found (RFRD, protocol 1)"},
            {heldOpen.path(), PortState::Held, QString("held by process %1 (sleep)").arg(holder.pid())},
            {lockedLive.path(), PortState::Held,
             QString("held by process %1 (sleep), by lock file %2")
                 .arg(lockOwner.pid())
                 .arg(lockNameOf(lockedLive.path()))},
            {lockedDead.path(), PortState::Silent, silence},
        };
        std::vector<std::string> paths;
        for (const Row &r : rows)
            paths.push_back(str(r.path));

        const portsetup::Context c = context("alice");
        // One survey of all six ports, in the order given.
        const std::vector<Port> ports = portsetup::survey(paths, c);
        QCOMPARE(ports.size(), std::size(rows));
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const Row &row = rows[i];
            QCOMPARE(QString::fromStdString(ports[i].report.path), row.path);
            // Positions 0 to 5 give com1 to com6; with six rows no hexadecimal letter appears.
            QCOMPARE(QString::fromStdString(ports[i].number()), QString("com%1").arg(i + 1));
            QCOMPARE(ports[i].report.state, row.state);
            QCOMPARE(QString::fromStdString(portsetup::stateLine(ports[i], c)), row.line);
            // None of these states offers a fix for this context.
            QVERIFY(ports[i].fixes.empty());
        }
        // ports[3] is the port the sleeper holds open; its details must tell the user to close
        // that program.
        QVERIFY(QString::fromStdString(portsetup::details(ports[3], c)).contains("Close that program"));
        // The reader logs "port closed" when the survey closes its side, so the survey leaves no
        // port open.
        QVERIFY(reader.waitForLine("port closed"));  // a survey leaves nothing open
    }

    // What a device or another process named (the adapter's strings, a
    // port's path, the holder's program name) is shown as it is where it is
    // text, and byte by byte where it is not: no control character, no
    // malformed UTF-8 and no turn of the text's direction gets through to
    // the window as such.
    void foreignStringsPrintable()
    {
        struct Row {
            std::string given, shown;
        };
        // Valid text passes unchanged; everything else appears as \x and two upper-case hex digits
        // per byte, as when "A\tB\rC" becomes "A\x09B\x0DC", and a lead byte without its
        // continuation bytes is escaped alone while the byte after it stays.
        const Row rows[] = {
            {"FTDI", "FTDI"},
            {"M\u00fcller \u00c4\u00d6 \u4e2d \U0001F600", "M\u00fcller \u00c4\u00d6 \u4e2d \U0001F600"},
            {"a\x1b]0;title\x07"
             "b",
             "a\\x1B]0;title\\x07b"},
            {"A\tB\rC", "A\\x09B\\x0DC"},
            {"DEL\x7f C1\u0085", "DEL\\x7F C1\\xC2\\x85"},
            {"\xff\xfe", "\\xFF\\xFE"},
            {"cut \xc3", "cut \\xC3"},
            {"\xc3(", "\\xC3("},
            {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
            {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
            {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xF4\\x90\\x80\\x80"},
            {"ABC\u202eFED", "ABC\\xE2\\x80\\xAEFED"},
            {"\u2067x\u2069 \u200f \u2028", "\\xE2\\x81\\xA7x\\xE2\\x81\\xA9 \\xE2\\x80\\x8F \\xE2\\x80\\xA8"},
        };
        for (const Row &r : rows) {
            // The same string stands for manufacturer, product name and serial, so each copy must
            // be escaped alike in usbText's "vendor:product manufacturer product, serial S".
            const rfdll::UsbIdentity usb{"0403", "6001", r.given, r.given, r.given, "ftdi_sio", {}, {}};
            // Compared as bytes, so a wrong escape shows exactly where it differs.
            QCOMPARE(QByteArray::fromStdString(portsetup::usbText(usb)),
                     QByteArray::fromStdString("0403:6001 " + r.shown + " " + r.shown + ", serial " + r.shown));
        }

        // A port built by hand rather than surveyed, with a path and holder name that are not
        // valid text.
        Port held;
        held.report.path = "/dev/ttyUSB\xff";
        held.report.state = PortState::Held;
        held.report.holder = rfdll::Holder{42, "x\x1b[2J\u202e", {}, {}};
        // The state line escapes the holder's program name the same way.
        QCOMPARE(QByteArray::fromStdString(portsetup::stateLine(held, context())),
                 "held by process 42 (x\\x1B[2J\\xE2\\x80\\xAE)");
        const std::string said = portsetup::details(held, context());
        // The details start with the escaped path and its number, com1 for the default index, and
        // name the escaped program.
        QVERIFY2(said.starts_with("/dev/ttyUSB\\xFF is com1") && said.find("(x\\x1B[2J\\xE2\\x80\\xAE).") != said.npos,
                 said.c_str());
    }

    // The number is what "Open comN OK" shows: from 1, in hexadecimal.
    void portNumbers()
    {
        // The number is the index plus one in hexadecimal: 0 gives 1, 9 gives 10 (A), and 15 gives
        // 16 (0x10).
        QCOMPARE(Port::portNumber(0), "com1");
        QCOMPARE(Port::portNumber(9), "comA");
        QCOMPARE(Port::portNumber(15), "com10");
    }

    // The port list from a made-up sysfs and /dev, whose nodes are links to
    // pseudo-terminals: USB serial first, then ACM, then the built-in ports,
    // each with its adapter; the reader is on the third.
    void usbAdaptersFromSysfs()
    {
        QTemporaryDir dir;
        const fs::path sys = str(dir.filePath("sys")), dev = str(dir.filePath("dev"));
        // Three USB devices; the second has no serial, so its text ends in "no serial number".
        const fs::path ftdi = usbDevice(sys, "1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3");
        const fs::path ch340 = usbDevice(sys, "1-2", "1a86", "7523", "QinHeng", "USB Serial", "");
        const fs::path acm = usbDevice(sys, "1-3", "2341", "0043", "Arduino (www.arduino.cc)", "Uno", "75833353");
        // The USB attributes sit two folders above ttyUSB0's and ttyUSB1's device, but one above
        // ttyACM0's, and each is expected to be found.
        ttyEntry(sys, "ttyUSB0", ftdi / "1-1:1.0/ttyUSB0", "ftdi_sio");
        ttyEntry(sys, "ttyUSB1", ch340 / "1-2:1.0/ttyUSB1", "ch341-uart");
        ttyEntry(sys, "ttyACM0", acm / "1-3:1.0", "cdc_acm");
        // A built-in port: a platform device with no USB attributes and no driver link.
        ttyEntry(sys, "ttyS0", sys / "devices/platform/serial8250/tty/ttyS0", "");
        // A type other than 0 keeps ttyS0 in the list.
        writeFile(sys / "class/tty/ttyS0/type", "4\n");
        ttyEntry(sys, "ttyS1", sys / "devices/platform/serial8250/tty/ttyS1", "");
        writeFile(sys / "class/tty/ttyS1/type", "0\n");  // no UART there: not a port
        fs::create_directories(sys / "class/tty/tty0");  // a virtual terminal: no device

        // The silent reader stands behind ttyUSB0 and the answering one behind ttyACM0.
        VirtualReader silent({"--silent"}), reader;
        QVERIFY(silent.started() && reader.started());
        fs::create_directories(dev);
        // The /dev entries are links to the pseudo-terminals, so the survey reaches a real
        // terminal under a sysfs name.
        fs::create_symlink(str(silent.path()), dev / "ttyUSB0");
        fs::create_symlink(str(reader.path()), dev / "ttyACM0");  // ttyUSB1 and ttyS0 have no node

        // Surveying as root keeps permissions out of the states expected below.
        const portsetup::Context c = context("root", (sys / "class/tty").string());
        // sysfsPorts gives USB serial first, then ACM, then built-in; ttyUSB1 and ttyS0 are still
        // listed, as absent, though they have no node.
        const std::vector<Port> ports =
            portsetup::survey(rfdll::sysfsPorts((sys / "class/tty").string(), dev.string()), c);
        struct Row {
            std::string name;
            PortState state;
            std::string adapter, driver;  // adapter "" for none
        };
        const Row rows[] = {
            {"ttyUSB0", PortState::Silent, "0403:6001 FTDI FT232R USB UART, serial A1B2C3", "ftdi_sio"},
            {"ttyUSB1", PortState::Absent, "1a86:7523 QinHeng USB Serial, no serial number", "ch341-uart"},
            {"ttyACM0", PortState::Reader, "2341:0043 Arduino (www.arduino.cc) Uno, serial 75833353", "cdc_acm"},
            {"ttyS0", PortState::Absent, "", ""},
        };
        QCOMPARE(ports.size(), std::size(rows));
        for (std::size_t i = 0; i < ports.size(); ++i) {
            // Each port's path is the /dev folder joined with its tty name.
            QCOMPARE(ports[i].report.path, (dev / rows[i].name).string());
            QCOMPARE(ports[i].report.state, rows[i].state);
            QCOMPARE(QString::fromStdString(ports[i].usb ? portsetup::usbText(*ports[i].usb) : ""),
                     QString::fromStdString(rows[i].adapter));
            QCOMPARE(QString::fromStdString(ports[i].usb ? ports[i].usb->driver : ""),
                     QString::fromStdString(rows[i].driver));
        }
        // The reader is on ttyACM0, third in the list, so it is com3.
        QCOMPARE(ports[2].number(), "com3");
        QCOMPARE(portsetup::stateLine(ports[2], c), "reader found (RFRD, protocol 1)");
        // A link of another name (as in /dev/serial/by-id) finds the adapter
        // by the name of the node it leads to.
        writeFile(dev / "ttyUSB1", "");  // no device, but a node of that name
        // Mirrors /dev/serial/by-id: a link of another name, relative, leading to ttyUSB1.
        fs::create_directories(dev / "serial/by-id");
        const fs::path byId = dev / "serial/by-id/usb-1a86_USB_Serial-if00-port0";
        fs::create_symlink("../../ttyUSB1", byId);
        // The node behind the link is a plain empty file, so the state is NotADevice while the
        // adapter is still found by the target's name.
        const std::vector<Port> linked = portsetup::survey({byId.string()}, c);
        QCOMPARE(linked[0].report.state, PortState::NotADevice);
        QCOMPARE(linked[0].usb ? portsetup::usbText(*linked[0].usb) : std::string(), rows[1].adapter);
        // A name that climbs out of the tty folder gets no identity, though class/tty/../class
        // exists here.
        QVERIFY(!rfdll::usbIdentity((sys / "class/tty").string(), "../class"));
    }

    // A port is on the adapter that sysfs puts under a tty of its name only
    // when that tty's device number, where sysfs gives one, is the node's:
    // a link called ttyUSB1 somewhere else, to another device, is not on
    // /dev/ttyUSB1's adapter, and gets no rule for it.
    void adapterByDeviceNumber()
    {
        QTemporaryDir dir;
        const fs::path sys = str(dir.filePath("sys")), ports = str(dir.filePath("ports"));
        const fs::path ftdi = usbDevice(sys, "1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3");
        struct Row {
            const char *name;
            const char *dev;  // sysfs's, or nullptr for none
            bool onAdapter;
        };
        // All three ttys sit under the same adapter; only a number that differs from the node's
        // takes a port off it, and a missing number leaves it on.
        const Row rows[] = {
            {"ttyUSB0", "1:3\n", true},  // the number of /dev/null, which the port is
            {"ttyUSB1", "188:1\n", false},
            {"ttyUSB2", nullptr, true},
        };
        std::vector<std::string> paths;
        for (const Row &r : rows) {
            // Each tty's device lies below the same interface, so all three would share the
            // adapter if names alone decided.
            ttyEntry(sys, r.name, ftdi / "1-1:1.0" / r.name, "ftdi_sio");
            if (r.dev)
                writeFile(sys / "class/tty" / r.name / "dev", r.dev);
            // Making the folder again on later passes does nothing.
            fs::create_directories(ports);
            // Every port is a link to /dev/null under the tty's name, so all share one device
            // number.
            fs::create_symlink("/dev/null", ports / r.name);
            paths.push_back((ports / r.name).string());
        }
        // Surveyed as root, so only the adapter lookup differs between the rows.
        const std::vector<Port> surveyed = portsetup::survey(paths, context("root", (sys / "class/tty").string()));
        QCOMPARE(surveyed.size(), std::size(rows));
        for (std::size_t i = 0; i < surveyed.size(); ++i)
            QVERIFY2(surveyed[i].usb.has_value() == rows[i].onAdapter, rows[i].name);
    }

    // A node is a tty when sysfs has a tty of its name (or of the node it
    // links to) with its device number; only then is its group offered to
    // join. A "dev" there that is no file (a FIFO in a made-up sysfs) is
    // never read.
    void ttyOfANode()
    {
        struct Row {
            const char *name;
            const char *node;  // what the port links to
            const char *dev;   // sysfs's ttyUSB0/dev: its text, "fifo", or nullptr for no entry
            const char *tty;
        };
        // Only the first row names a tty: the other rows give a different number, no sysfs entry,
        // a FIFO for dev, and a node that is a folder, not a character device.
        const Row rows[] = {
            {"its own name, its number", "/dev/null", "1:3\n", "ttyUSB0"},
            {"another device's number", "/dev/null", "188:0\n", ""},
            {"no tty of that name", "/dev/null", nullptr, ""},
            {"a FIFO for dev", "/dev/null", "fifo", ""},
            {"not a character device", "/", "0:0\n", ""},
        };
        // Each row gets its own folder, so no earlier row's entries remain.
        for (const Row &r : rows) {
            QTemporaryDir dir;
            const fs::path port = str(dir.filePath("ttyUSB0")), sys = str(dir.filePath("class/tty"));
            fs::create_symlink(r.node, port);
            fs::create_directories(sys / "ttyUSB0");
            // Opening a FIFO to read waits for a writer, and none ever comes, so a library that
            // read this dev would hang the test.
            if (r.dev && r.dev == std::string_view("fifo"))
                QCOMPARE(::mkfifo((sys / "ttyUSB0/dev").c_str(), 0644), 0);
            else if (r.dev)
                writeFile(sys / "ttyUSB0/dev", r.dev);
            // accessOf is expected to give an Access in every row; only its tty name differs.
            const std::optional<portsetup::Access> a = portsetup::accessOf(port.string(), "alice", sys.string());
            QVERIFY2(a, r.name);
            // An empty tty name is what keeps joining the group from being offered.
            QVERIFY2(a->tty == r.tty, r.name);
        }
    }

    // A port this user may not open, in a child that runs as nobody: the
    // library's verdict, and why, from the port's group and mode.
    void noPermission_data()
    {
        QTest::addColumn<QString>("group");  // the port's, with the owner root
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("why");
        QTest::addColumn<QList<QStringList>>("fixes");
        // devpts's usual 0620 leaves the group without read, so the fix is a udev rule through the
        // privileged program naming the tty and the user to join.
        QTest::newRow("root:tty, 0620 (as devpts makes it)")
            << "tty" << 0620 << "no permission (root:tty crw--w----, you are not in tty)"
            << "Its group may not both read and write it, so joining tty would not help. A udev rule can give this "
               "port to the group dialout instead"
            << QList<QStringList>{{"Give this port to dialout…", "/usr/lib/rfreader/rfreader-port-access", "--port",
                                   "ttyUSB0", "--join", "nobody"}};
        // With 0660 the group may use it, so joining the group through usermod is the one fix.
        QTest::newRow("root:dialout, 0660")
            << "dialout" << 0660 << "no permission (root:dialout crw-rw----, you are not in dialout)"
            << "nobody is not in the group dialout."
            << QList<QStringList>{{"Join the group dialout…", "/usr/sbin/usermod", "-a", "-G", "dialout", "nobody"}};
    }
    void noPermission()
    {
        QFETCH(QString, group);
        QFETCH(int, mode);
        QFETCH(QString, line);
        QFETCH(QString, why);
        QFETCH(QList<QStringList>, fixes);
        const ::group *g = getgrnam(qPrintable(group));
        // The child needs root to give up, the account nobody to run as and the group to chown to;
        // otherwise the row is skipped.
        if (geteuid() != 0 || !getpwnam("nobody") || !g)
            QSKIP("needs root, the user nobody and the group");
        VirtualReader reader;
        QVERIFY(reader.started());
        const QByteArray pty = QFile::encodeName(reader.path());
        // Owner root and the row's group and mode stand in for a real port's.
        QCOMPARE(::chown(pty.constData(), 0, g->gr_gid), 0);
        QCOMPARE(::chmod(pty.constData(), mode_t(mode)), 0);
        // The port as a tty that sysfs knows (as ttyUSB0 with the
        // pseudo-terminal's device number), where nobody may look.
        QTemporaryDir dir;
        // QTemporaryDir makes its folder 0700; read and search for others let nobody reach the
        // link and the sysfs files below.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadOther | QFile::ExeOther));
        const fs::path sys = str(dir.filePath("sys")), port = str(dir.filePath("ttyUSB0"));
        // The link named ttyUSB0 makes the port look like a USB serial port by name.
        fs::create_symlink(pty.constData(), port);
        struct stat st {};
        QCOMPARE(::stat(pty.constData(), &st), 0);
        // The dev file carries the pseudo-terminal's own number, so the library takes the node as
        // the tty ttyUSB0 and names it in the fix.
        writeFile(sys / "class/tty/ttyUSB0/dev",
                  std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
        // Without read and search for others the child, as nobody, could not read this sysfs.
        fs::permissions(sys, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        const std::optional<Unprivileged> u =
            surveyAsNobody(QString::fromStdString(port.string()), (sys / "class/tty").string());
        QVERIFY(u);
        QCOMPARE(u->state, PortState::NoPermission);
        QCOMPARE(u->line, line);
        QVERIFY2(u->details.contains(why), qPrintable(u->details));
        QCOMPARE(u->fixes, fixes);
        // The reader never saw "identify", so the denied survey never reached it.
        QVERIFY(!reader.lines().contains("identify"));
    }

    // The fixes offered, by the port's state, its adapter and its access.
    void fixes_data()
    {
        QTest::addColumn<Port>("port");
        QTest::addColumn<QList<QStringList>>("privileged");  // each fix: label, then the program and its arguments
        QTest::addColumn<QString>("saying");                 // in the details or a fix's question

        // A full identity with vendor, product and serial; the rows below copy it and change one
        // field.
        const rfdll::UsbIdentity ftdi{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3", "ftdi_sio", {}, {}};
        const portsetup::Access notInDialout{"root", "dialout", 20, "crw-rw----", true, false, false, "ttyUSB0"};
        // Each port gets the fixes fixesFor offers under the default context, with holder PID 4242
        // when a holder is named.
        const auto port = [](PortState state, std::optional<rfdll::UsbIdentity> usb,
                             std::optional<portsetup::Access> access, std::string holder = {}) {
            Port p;
            p.report.path = "/dev/ttyUSB0";
            p.report.state = state;
            if (!holder.empty())
                p.report.holder = rfdll::Holder{4242, holder, {}, {}};
            p.usb = std::move(usb);
            p.access = std::move(access);
            p.fixes = portsetup::fixesFor(p, context());
            return p;
        };
        // Matches the privileged program set in context().
        const QString pa = "/usr/lib/rfreader/rfreader-port-access";
        // The join fix: its label, then usermod with its arguments, ending with the context's
        // user.
        const QStringList join{"Join the group dialout…", "/usr/sbin/usermod", "-a", "-G", "dialout", "alice"};
        rfdll::UsbIdentity noSerial = ftdi, badSerial = ftdi, badVendor = ftdi;
        noSerial.serial = "";
        // A serial whose quote and comma would add keys to a rule, so no adapter rule may be built
        // from it.
        badSerial.serial = "A\"B, RUN+=\"/bin/sh";
        // A space in the vendor id makes it no id at all.
        badVendor.vendor = "04 3";
        portsetup::Access loggedInLater = notInDialout, rootGroup = notInDialout, groupReadOnly = notInDialout,
                          notATty = notInDialout;
        // Already in the group from the next login, so only logging in again is left, and no fix
        // is offered.
        loggedInLater.inGroupAtLogin = true;
        // The port's group is root, which joining could not help.
        rootGroup.group = "root";
        rootGroup.gid = 0;
        // The group may not both read and write, so joining is no use.
        groupReadOnly.groupMayUse = false;
        notATty.group = "disk";  // RFDLL_PORTS naming a disk, whose group is as good as root
        // No tty name means the node is not a serial port the system knows.
        notATty.tty = "";
        // A virtual console whose group is root.
        portsetup::Access virtualConsole = rootGroup;
        virtualConsole.tty = "tty1";

        // With a serial the adapter rule passes it as the third argument, and the question quotes
        // the ATTRS{serial} match.
        QTest::newRow("no permission, adapter with a serial")
            << port(PortState::NoPermission, ftdi, notInDialout)
            << QList<QStringList>{{"Give me this adapter…", pa, "0403", "6001", "A1B2C3"}, join}
            << "ATTRS{serial}==\"A1B2C3\"";
        // Without a serial the arguments stop at the product id, and the words warn that the rule
        // covers every adapter of that kind.
        QTest::newRow("no permission, adapter without a serial")
            << port(PortState::NoPermission, noSerial, notInDialout)
            << QList<QStringList>{{"Give me this adapter…", pa, "0403", "6001"}, join}
            << "covers every adapter of this kind";
        // When the adapter's fields cannot go into a rule, only joining is left, and the words say
        // why.
        QTest::newRow("a serial that would change the rule")
            << port(PortState::NoPermission, badSerial, notInDialout) << QList<QStringList>{join}
            << "No udev rule can be written for this adapter: the serial number has characters";
        QTest::newRow("a vendor id that is not one")
            << port(PortState::NoPermission, badVendor, notInDialout) << QList<QStringList>{join}
            << "the vendor id is not four lower-case hex digits";
        QTest::newRow("in the group from the next login")
            << port(PortState::NoPermission, std::nullopt, loggedInLater) << QList<QStringList>{}
            << "alice has been added to the group dialout, but that takes effect at the next login";
        // The rule for this one port, through the privileged program, with the user to add to
        // dialout.
        const QStringList toDialout{"Give this port to dialout…", pa, "--port", "ttyUSB0", "--join", "alice"};
        QTest::newRow("the port's group is root")
            << port(PortState::NoPermission, std::nullopt, rootGroup) << QList<QStringList>{toDialout}
            << "Only root may use it, so joining root would not help. A udev rule can give this port to the group "
               "dialout instead: \"Give this port to dialout…\".";
        // Already in dialout from login, so the port fix keeps its first four entries and drops
        // the --join part.
        portsetup::Access rootGroupInDialout = rootGroup;
        rootGroupInDialout.inRuleGroupAtLogin = true;
        QTest::newRow("the port's group is root, and the user is in dialout")
            << port(PortState::NoPermission, std::nullopt, rootGroupInDialout)
            << QList<QStringList>{toDialout.mid(0, 4)} << "A udev rule can give this port to the group dialout";
        QTest::newRow("the group may not read and write")
            << port(PortState::NoPermission, std::nullopt, groupReadOnly) << QList<QStringList>{toDialout}
            << "so joining dialout would not help";
        // A console gets no fix at all.
        QTest::newRow("root-only, a virtual console: never given")
            << port(PortState::NoPermission, std::nullopt, virtualConsole) << QList<QStringList>{}
            << "Only root may use it";
        // On a USB adapter a root-only port gets the adapter's rule instead of a rule for the
        // port.
        QTest::newRow("root-only, on a USB adapter: the adapter's rule instead")
            << port(PortState::NoPermission, ftdi, rootGroup)
            << QList<QStringList>{{"Give me this adapter…", pa, "0403", "6001", "A1B2C3"}}
            << "An administrator can give it to a group you may join.";
        // Not a tty, so joining its group is not offered, and the words say so.
        QTest::newRow("a node that is no tty")
            << port(PortState::NoPermission, std::nullopt, notATty) << QList<QStringList>{}
            << "alice is not in the group disk, but this is no serial port the system knows, so joining disk is not "
               "offered.";
        // For this holder the adapter rule is offered, and its words say the rule tells the
        // program to leave.
        QTest::newRow("held by ModemManager")
            << port(PortState::Held, ftdi, std::nullopt, "ModemManager")
            << QList<QStringList>{{"Give me this adapter…", pa, "0403", "6001", "A1B2C3"}} << "tells it to leave";
        // This fix has only a label and no privileged command.
        QTest::newRow("held by brltty") << port(PortState::Held, ftdi, std::nullopt, "brltty")
                                        << QList<QStringList>{{"Remove brltty…"}} << "braille display daemon";
        // The reader program itself holding the port is the connected case, with nothing to fix.
        QTest::newRow("held by the reader program")
            << port(PortState::Held, ftdi, std::nullopt, "rwrf") << QList<QStringList>{}
            << "That is the reader program itself, connected to this port: nothing needs fixing.";
        QTest::newRow("held by another program")
            << port(PortState::Held, ftdi, std::nullopt, "picocom") << QList<QStringList>{} << "Close that program";
        QTest::newRow("silent") << port(PortState::Silent, ftdi, std::nullopt) << QList<QStringList>{}
                                << "nothing answered";
        // An unchecked note for 3 processes of other users, which the details must mention.
        Port unchecked = port(PortState::Silent, ftdi, std::nullopt);
        unchecked.report.unchecked = rfdll::uncheckedNote(3);
        QTest::newRow("other users' programs not checked")
            << unchecked << QList<QStringList>{}
            << "No program was seen using this port, but programs of other users (3 processes) could not be checked";
        // The USB-serial chips of an Arduino Nano or Uno: possibly our own reader, not flashed or restarting.
        const rfdll::UsbIdentity ch340{"1a86", "7523", "", "USB Serial", "", "ch341", {}, {}},
            cp2102{"10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001", "cp210x", {}, {}};
        // Silent ports whose adapter ids match these chips get a note on what might be behind
        // them.
        QTest::newRow("silent, a CH340") << port(PortState::Silent, ch340, std::nullopt) << QList<QStringList>{}
                                         << "Its adapter's chip, a CH340, is the one on an Arduino Nano or Uno";
        QTest::newRow("silent, a CP2102") << port(PortState::Silent, cp2102, std::nullopt) << QList<QStringList>{}
                                          << "a CP2102, is the one on an Arduino Nano";
        QTest::newRow("silent, an FT232R") << port(PortState::Silent, ftdi, std::nullopt) << QList<QStringList>{}
                                           << "may be a reader built with our firmware";
        QTest::newRow("reader") << port(PortState::Reader, ftdi, std::nullopt) << QList<QStringList>{}
                                << "A reader answered";
        QTest::newRow("PN532") << port(PortState::Pn532, ftdi, std::nullopt) << QList<QStringList>{}
                               << "A PN532 NFC controller answered here. \"Connet Reader\" takes it";
    }
    void fixes()
    {
        QFETCH(Port, port);
        QFETCH(QList<QStringList>, privileged);
        QFETCH(QString, saying);
        QList<QStringList> offered;
        // The details and every fix's question are searched together, so the saying may appear in
        // either.
        QString said = QString::fromStdString(portsetup::details(port, context()));
        for (const Fix &f : port.fixes) {
            // Each fix becomes its label followed by its privileged command, the shape of the data
            // column.
            QStringList entry{QString::fromStdString(f.label)};
            for (const std::string &a : f.privileged)
                entry += QString::fromStdString(a);
            offered += entry;
            said += '\n' + QString::fromStdString(f.question);
        }
        // The whole list must match, in order.
        QCOMPARE(offered, privileged);
        QVERIFY2(said.contains(saying), qPrintable(said));
    }

    // A root-only console, virtual or the system's own, is never given to
    // dialout, and the helper says so: no fix, and no words that promise
    // one (a udev rule, or an administrator giving it to a group).
    void consoleNeverOffered()
    {
        QTemporaryDir dir;
        // The console file names tty0 and ttyS1.
        const QString active = dir.filePath("active");
        writeFile(str(active), "tty0 ttyS1\n");
        portsetup::Context c = context();
        c.activeConsole = str(active);
        // tty1 is not in the file, yet as a virtual console it is expected to be treated the same
        // as the two listed.
        for (const char *tty : {"tty1", "tty0", "ttyS1"}) {
            Port p;
            p.report.path = std::string("/dev/") + tty;
            p.report.state = PortState::NoPermission;
            // A root:tty port that only root may use, with its tty name set.
            p.access = portsetup::Access{"root", "tty", 5, "crw--w----", false, false, false, tty};
            p.fixes = portsetup::fixesFor(p, c);
            QVERIFY2(p.fixes.empty(), tty);
            const std::vector<Port> ports{p};
            // Both the details and the summary must say the console is never given and promise
            // nothing.
            for (const QString &said : {QString::fromStdString(portsetup::details(p, c)),
                                        QString::fromStdString(portsetup::summary(ports, c))}) {
                QVERIFY2(said.contains("which is never given to dialout"), qPrintable(said));
                QVERIFY2(!said.contains("udev rule") && !said.contains("give it to a group") &&
                             !said.contains("gives it to"),
                         qPrintable(said));
            }
        }
    }

    // Without pkexec the same is done by hand: the commands, exactly.
    void commandsByHand()
    {
        Port p;
        p.report.path = "/dev/ttyUSB0";
        p.report.state = PortState::NoPermission;
        p.usb = rfdll::UsbIdentity{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3", "ftdi_sio", {}, {}};
        p.access = portsetup::Access{"root", "dialout", 20, "crw-rw----", true, false, false, "ttyUSB0"};
        // An adapter on a dialout port gives two fixes: the adapter rule first, then joining the
        // group.
        const std::vector<Fix> f = portsetup::fixesFor(p, context());
        QCOMPARE(f.size(), 2u);
        // By hand, the rule goes through sudo tee into a file named after vendor, product and
        // serial, then udev is reloaded and told to apply the rules to every tty.
        QCOMPARE(f[0].commands,
                 (std::vector<std::string>{
                     "echo 'SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
                     "ATTRS{serial}==\"A1B2C3\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' | sudo tee "
                     "/etc/udev/rules.d/70-rfreader-0403-6001-A1B2C3.rules >/dev/null",
                     "sudo udevadm control --reload", "sudo udevadm trigger --action=change --subsystem-match=tty"}));
        QCOMPARE(f[1].commands, std::vector<std::string>{"sudo usermod -a -G dialout alice"});
        // The text shown afterwards says that the group counts from the next login.
        QVERIFY(QString::fromStdString(f[1].done).contains("next login"));
    }

    // The privileged program is run by its full path only; where the
    // helper could not tell its own folder, the rule is written by hand.
    void portAccessByFullPathOnly()
    {
        Port p;
        p.report.path = "/dev/ttyUSB0";
        p.report.state = PortState::NoPermission;
        p.usb = rfdll::UsbIdentity{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3", "ftdi_sio", {}, {}};
        portsetup::Context c = context();
        // A bare program name with no folder.
        c.portAccess = "rfreader-port-access";
        // With no access given only the adapter fix is expected.
        const std::vector<Fix> f = portsetup::fixesFor(p, c);
        QCOMPARE(f.size(), 1u);
        // No privileged command is offered for a program not named by its full path.
        QCOMPARE(f[0].privileged, std::vector<std::string>{});
        // The three commands by hand are still given.
        QCOMPARE(f[0].commands.size(), 3u);
    }

    // The rule as udev reads it: valid keys, the match keys comparing and
    // the assignments assigning, every value quoted; and the file's name
    // sorts before 73-seat-late.rules, which acts on the uaccess tag.
    void ruleText_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::newRow("with a serial") << "A1B2C3";
        QTest::newRow("without") << "";
    }
    void ruleText()
    {
        QFETCH(QString, serial);
        const portsetup::RuleFields fields{"0403", "6001", str(serial)};
        // An empty problem means the fields may go into a rule.
        QCOMPARE(portsetup::fieldProblem(fields), "");
        const QStringList lines = QString::fromStdString(portsetup::ruleText(fields)).split('\n');
        // Three parts: a comment line, the rule, and the empty part after the final line end.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith('#'));
        QCOMPARE(lines[2], "");  // the file ends with a line end
        const std::optional<QList<RuleKey>> keys = parseRule(lines[1]);
        QVERIFY2(keys, qPrintable(lines[1]));
        // The keys are expected in this order; the serial key is present only when a serial is
        // given.
        QList<RuleKey> expected{
            {"SUBSYSTEM", "==", "tty"}, {"ATTRS{idVendor}", "==", "0403"}, {"ATTRS{idProduct}", "==", "6001"}};
        if (!serial.isEmpty())
            expected += {"ATTRS{serial}", "==", serial};
        expected += {{"TAG", "+=", "uaccess"}, {"ENV{ID_MM_DEVICE_IGNORE}", "=", "1"}};
        QCOMPARE(*keys, expected);

        const QString name = QString::fromStdString(portsetup::ruleFileName(fields));
        // Two digits, a dash, then only letters, digits, dots, underscores or dashes, ending in
        // .rules.
        QVERIFY(QRegularExpression("^[0-9]{2}-[A-Za-z0-9._-]+\\.rules$").match(name).hasMatch());
        // udev reads rule files in name order, so this file must come before the one that acts on
        // the tag.
        QVERIFY2(name < "73-seat-late.rules", qPrintable(name));
    }

    // The reading above is strict: it refuses what udev would refuse or read
    // otherwise.
    void ruleReadingIsStrict()
    {
        // In order: an assignment to a match key, no comma between keys, an unquoted value, a
        // comparison on an assign-only key, ENV without its attribute, a trailing comma, a quote
        // inside a value, a backslash inside a value, and an unknown key.
        for (const char *bad : {"ATTRS{idVendor}=\"0403\"", "SUBSYSTEM==\"tty\" TAG+=\"uaccess\"", "TAG+=uaccess",
                                "TAG==\"x\", OWNER==\"root\"", "ENV=\"1\"", "SUBSYSTEM==\"tty\",",
                                "ATTRS{serial}==\"A\"B\"", "ATTRS{serial}==\"A\\\"B\"", "BOGUS==\"1\""})
            QVERIFY2(!parseRule(bad), bad);
        // A well-formed line is accepted, so the refusals above are not the parser refusing
        // everything.
        QVERIFY(parseRule("KERNEL==\"ttyUSB*\", GROUP=\"dialout\", MODE=\"0660\""));
    }

    // Nothing from the device gets into a rule unless it is plainly a USB id
    // and a serial.
    void fieldsRefused()
    {
        struct Row {
            portsetup::RuleFields fields;
            const char *problem;  // the start of it
        };
        // Ids must be exactly four lower-case hex digits; serial characters outside those allowed,
        // and a serial over 64 characters, are refused.
        const Row rows[] = {
            {{"403", "6001", ""}, "the vendor id"},
            {{"04031", "6001", ""}, "the vendor id"},
            {{"04G3", "6001", ""}, "the vendor id"},
            {{"04AB", "6001", ""}, "the vendor id"},  // sysfs writes lower case; a rule compares exactly
            {{"0403", "60\"1", ""}, "the product id"},
            {{"0403", "6001", "A\"B"}, "the serial number has"},
            {{"0403", "6001", "A\\B"}, "the serial number has"},
            {{"0403", "6001", "A B"}, "the serial number has"},
            {{"0403", "6001", "A\nB"}, "the serial number has"},
            {{"0403", "6001", "A*"}, "the serial number has"},
            {{"0403", "6001", "A'B"}, "the serial number has"},
            {{"0403", "6001", "../x"}, "the serial number has"},
            {{"0403", "6001", std::string(65, 'A')}, "the serial number is longer"},
        };
        // Each problem need only start with the text given.
        for (const Row &r : rows)
            QVERIFY2(portsetup::fieldProblem(r.fields).starts_with(r.problem), r.fields.serial.c_str());
        // Letters, digits, dashes, dots and underscores pass.
        QCOMPARE(portsetup::fieldProblem({"0403", "6001", "FT-1.2_x"}), "");
    }

    // The summary: what most likely stands between the user and the reader,
    // and the next step, in one line, for each state.
    void summary_data()
    {
        QTest::addColumn<std::vector<Port>>("ports");
        QTest::addColumn<QString>("line");
        const rfdll::UsbIdentity ftdi{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3", "ftdi_sio", {}, {}};
        const portsetup::Access notInDialout{"root", "dialout", 20, "crw-rw----", true, false, false, "ttyUSB0"};
        // The index is set by hand, because the com number in a summary comes from it: index 1
        // gives com2.
        const auto port = [](std::size_t index, const std::string &path, PortState state,
                             std::optional<rfdll::UsbIdentity> usb = {}, std::optional<portsetup::Access> access = {},
                             std::optional<rfdll::Holder> holder = {}) {
            Port p;
            p.index = index;
            p.report.path = path;
            p.report.state = state;
            p.report.holder = std::move(holder);
            p.usb = std::move(usb);
            p.access = std::move(access);
            p.fixes = portsetup::fixesFor(p, context());
            return p;
        };
        portsetup::Access nextLogin = notInDialout,
                          rootOnly{"root", "root", 0, "crw-------", false, false, false, "ttyS0"};
        nextLogin.inGroupAtLogin = true;
        // Three silent ports at indexes 0 to 2.
        const Port silent0 = port(0, "/dev/ttyUSB0", PortState::Silent),
                   silent1 = port(1, "/dev/ttyS0", PortState::Silent),
                   silent2 = port(2, "/dev/ttyS1", PortState::Silent);
        // A USB NFC reader as a port: its path is "usb:" and its USB location, on bus 1 as device
        // 2.
        Port nfc;
        nfc.index = 1;
        nfc.report.path = "usb:1-2";
        nfc.nfc = portsetup::UsbNfcReader{
            "1-2", {"072f", "2200", "ACS", "ACR122U PICC Interface", "", "", {}, {}}, {}, 1, 2, {}, {}};
        // Its identity is the NFC record's, so the summary can describe it.
        nfc.usb = nfc.nfc->usb;

        QTest::newRow("no ports") << std::vector<Port>{}
                                  << "There is no serial port to try: plug the reader in, then Check again.";
        QTest::newRow("held by another program")
            << std::vector<Port>{port(0, "/dev/ttyUSB0", PortState::Held, ftdi, {},
                                      rfdll::Holder{5169, "picocom", {}, {}})}
            << "/dev/ttyUSB0 (FTDI FT232R USB UART, serial A1B2C3) is held by picocom (process 5169): close it, then "
               "Check again.";
        QTest::newRow("held by ModemManager")
            << std::vector<Port>{port(0, "/dev/ttyUSB0", PortState::Held, ftdi, {},
                                      rfdll::Holder{77, "ModemManager", {}, {}})}
            << "/dev/ttyUSB0 (FTDI FT232R USB UART, serial A1B2C3) is held by ModemManager (process 77): \"Give me "
               "this adapter…\" below tells it to leave the adapter alone.";
        // With no PID or name the summary gives the holder's reason instead.
        QTest::newRow("held, nobody to name")
            << std::vector<Port>{port(0, "/dev/ttyS0", PortState::Held, {}, {},
                                      rfdll::Holder{0, {}, {}, "its lock is taken"})}
            << "/dev/ttyS0 is held by another program (its lock is taken): close it, then Check again.";
        // The silent port comes first in the list, yet the summary speaks of the one the user may
        // not open.
        QTest::newRow("no permission, with the group")
            << std::vector<Port>{silent1, port(0, "/dev/ttyUSB0", PortState::NoPermission, ftdi, notInDialout)}
            << "You may not open /dev/ttyUSB0: it belongs to the group dialout, which you are not in. Use \"Give me "
               "this adapter…\" or \"Join the group dialout…\" below.";
        QTest::newRow("in the group from the next login")
            << std::vector<Port>{port(0, "/dev/ttyUSB0", PortState::NoPermission, {}, nextLogin)}
            << "You may not open /dev/ttyUSB0 yet: you are in the group dialout from your next login on. Log out and "
               "in again.";
        // Root-only with no adapter: the summary offers giving the port to dialout.
        QTest::newRow("root-only")
            << std::vector<Port>{port(0, "/dev/ttyS0", PortState::NoPermission, {}, rootOnly)}
            << "Only root may open /dev/ttyS0 (root:root crw-------): \"Give this port to dialout…\" below gives it "
               "to the group dialout.";
        // All three are counted as tried: "3 ports tried".
        QTest::newRow("none answered")
            << std::vector<Port>{silent0, silent1, silent2}
            << "3 ports tried: none answered within 300 ms. Check that the reader is plugged "
               "in and switched on, then Check again.";
        // The absent port is not counted, so the count is 1.
        QTest::newRow("one absent, one silent")
            << std::vector<Port>{port(0, "/dev/ttyUSB0", PortState::Absent), silent1}
            << "1 port tried: nothing answered within 300 ms. Check that the reader is plugged in and switched on, "
               "then Check again.";
        // A single listed port that is not there gets its own words and the choice to try every
        // port.
        QTest::newRow("the listed port is not there")
            << std::vector<Port>{port(0, "/dev/ttyUSB9", PortState::Absent)}
            << "There is no port /dev/ttyUSB9: plug the reader in, or \"Try every port\", then Check again.";
        // A port held by the reader program wins over a permission problem elsewhere.
        QTest::newRow("connected through rwrf, whatever else there is")
            << std::vector<Port>{port(0, "/dev/ttyUSB0", PortState::NoPermission, ftdi, notInDialout),
                                 port(1, "/dev/ttyUSB1", PortState::Held, {}, {}, rfdll::Holder{812, "rwrf", {}, {}})}
            << "Connected: rwrf has the reader on /dev/ttyUSB1.";
        // The summary names the reader's port, its adapter and com2, from index 1.
        QTest::newRow("reader found")
            << std::vector<Port>{silent0, port(1, "/dev/ttyUSB1", PortState::Reader, ftdi)}
            << "A reader answered on /dev/ttyUSB1 (FTDI FT232R USB UART, serial A1B2C3), com2: "
               "\"Connet Reader\" will find it.";
        // The USB NFC reader comes after the serial ports, as com2 from its index.
        QTest::newRow("a USB NFC reader")
            << std::vector<Port>{silent0, nfc}
            << "An NFC reader is on USB (072f:2200 ACS ACR122U PICC Interface, no serial number): \"Connet Reader\" "
               "tries it as com2, after the serial ports.";
    }
    void summary()
    {
        QFETCH(std::vector<Port>, ports);
        QFETCH(QString, line);
        // The whole line is compared exactly.
        QCOMPARE(QString::fromStdString(portsetup::summary(ports, context())), line);
    }

    // USB NFC readers, from a made-up sysfs by their USB ids: a reader
    // libnfc drives is listed, other devices and interfaces are not.
    void usbNfcReadersFromSysfs()
    {
        QTemporaryDir dir;
        const fs::path usb = str(dir.filePath("bus/usb/devices"));
        // A device whose ids are expected to be listed as a reader.
        writeFile(usb / "1-2/idVendor", "072f\n");
        writeFile(usb / "1-2/idProduct", "2200\n");
        writeFile(usb / "1-2/product", "ACR122U PICC Interface\n");
        // An interface, whose name has a colon, is passed over though its ids match.
        writeFile(usb / "1-2:1.0/idVendor", "072f\n");  // an interface
        writeFile(usb / "1-2:1.0/idProduct", "2200\n");
        // A serial adapter's ids are not a reader's.
        writeFile(usb / "1-3/idVendor", "0403\n");  // a serial adapter
        writeFile(usb / "1-3/idProduct", "6001\n");
        // Another reader, found with its serial.
        writeFile(usb / "2-1/idVendor", "04e6\n");
        writeFile(usb / "2-1/idProduct", "5591\n");
        writeFile(usb / "2-1/serial", "X1\n");
        const std::vector<portsetup::UsbNfcReader> found = portsetup::usbNfcReaders(usb.string());
        // Found in folder order, 1-2 before 2-1.
        QCOMPARE(found.size(), 2u);
        QCOMPARE(found[0].device, "1-2");
        QCOMPARE(found[0].usb.productName, "ACR122U PICC Interface");
        QCOMPARE(found[1].device, "2-1");
        QCOMPARE(found[1].usb.serial, "X1");
        // With no serial ports the survey's ports are the readers, numbered from com1.
        const std::vector<Port> ports = portsetup::survey({}, context(), found);
        QCOMPARE(ports.size(), 2u);
        QCOMPARE(ports[1].number(), "com2");
        QCOMPARE(QString::fromStdString(portsetup::stateLine(ports[0], context())),
                 "USB NFC reader (libnfc opens it at \"Connet Reader\")");
    }

    // A USB NFC reader that libnfc cannot have, in the helper's words: its
    // state, the summary (why, and what to run), and the fix offered.
    void usbNfcBlocked_data()
    {
        using Kind = rfdll::UsbNfcBlock::Kind;
        QTest::addColumn<Port>("port");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("fix");  // its Fix::Kind, -1 for none
        QTest::addColumn<QStringList>("commands");
        // The reader sits on bus 1 as device 5, with its node path; only the block changes between
        // rows.
        const auto port = [](rfdll::UsbNfcBlock block) {
            Port p;
            p.index = 0;
            p.report.path = "usb:1-2";
            p.nfc = portsetup::UsbNfcReader{"1-2",
                                            {"04e6", "5591", "SCM Micro", "SCL3711-NFC&RW", "", "", {}, {}},
                                            {},
                                            1,
                                            5,
                                            "/dev/bus/usb/001/005",
                                            std::move(block)};
            p.usb = p.nfc->usb;
            p.fixes = portsetup::fixesFor(p, context());
            return p;
        };
        const QString usb = "04e6:5591 SCM Micro SCL3711-NFC&RW, no serial number";
        rfdll::UsbNfcBlock perm;
        perm.kind = Kind::NoPermission;
        // Group plugdev, which may use the node, and a user not in it.
        perm.owner = "root", perm.group = "plugdev", perm.mode = "crw-rw-r--", perm.groupMayUse = true;
        perm.why = "no permission: its device file belongs to the group plugdev";
        perm.commands = {"sudo usermod -aG plugdev alice", "# then log out and in again"};
        // The summary joins the block's commands: the first is quoted after Run, and a step
        // beginning with # becomes "; then …". The fix's own command, with -a -G, comes from
        // fixesFor rather than from the block's text.
        QTest::newRow("no permission, outside the group")
            << port(perm) << "USB NFC reader, no permission (root:plugdev crw-rw-r--, you are not in plugdev)"
            << "The NFC reader on USB (" + usb + ") cannot be opened: " + QString::fromStdString(perm.why) +
                   ". Run \"sudo usermod -aG plugdev alice\"; then log out and in again."
            << int(Fix::Kind::JoinGroup) << QStringList{"sudo usermod -a -G plugdev alice"};
        rfdll::UsbNfcBlock later = perm;
        later.inGroupAtLogin = true;
        // Already in the group from the next login: only logging in again is said, and there is no
        // fix.
        later.commands = {"# log out and in again"};
        QTest::newRow("no permission, in the group from the next login on")
            << port(later) << "USB NFC reader, no permission (root:plugdev crw-rw-r--, you are not in plugdev)"
            << "The NFC reader on USB (" + usb + ") cannot be opened: " + QString::fromStdString(perm.why) +
                   ". log out and in again."
            << -1 << QStringList{};
        rfdll::UsbNfcBlock driver;
        driver.kind = Kind::KernelDriver;
        driver.driver = "pn533_usb";
        driver.why = "the kernel's own driver pn533_usb has it, so libnfc cannot claim it";
        // The middle step beginning with # joins the summary's words, while the fix's commands
        // leave it out.
        driver.commands = {"sudo modprobe -r pn533_usb", "# and to keep it off:", "printf x | sudo tee y"};
        QTest::newRow("kernel driver")
            << port(driver) << "USB NFC reader, held by the kernel's driver pn533_usb"
            << "The NFC reader on USB (" + usb + ") cannot be opened: " + QString::fromStdString(driver.why) +
                   ". Run \"sudo modprobe -r pn533_usb\"; and to keep it off: run \"printf x | sudo tee y\"."
            << int(Fix::Kind::UnloadDriver) << QStringList{"sudo modprobe -r pn533_usb", "printf x | sudo tee y"};
        rfdll::UsbNfcBlock pcscd;
        pcscd.kind = Kind::Claimed;
        pcscd.pid = 812, pcscd.program = "pcscd";
        pcscd.why = "pcscd has claimed it";
        pcscd.commands = {"sudo systemctl stop pcscd.socket pcscd.service"};
        // Not seen open, so the summary hedges with "most likely".
        QTest::newRow("pcscd, by its name")
            << port(pcscd) << "USB NFC reader, claimed by most likely pcscd (process 812)"
            << "The NFC reader on USB (" + usb +
                   ") cannot be opened: pcscd has claimed it. Run \"sudo systemctl stop pcscd.socket pcscd.service\"."
            << int(Fix::Kind::StopPcscd) << QStringList{"sudo systemctl stop pcscd.socket pcscd.service"};
        // Seen open, so the hedge goes.
        pcscd.seenOpen = true;
        QTest::newRow("pcscd, seen") << port(pcscd) << "USB NFC reader, claimed by pcscd (process 812)"
                                     << "The NFC reader on USB (" + usb +
                                            ") cannot be opened: pcscd has claimed it. Run \"sudo systemctl stop "
                                            "pcscd.socket pcscd.service\"."
                                     << int(Fix::Kind::StopPcscd)
                                     << QStringList{"sudo systemctl stop pcscd.socket pcscd.service"};
        rfdll::UsbNfcBlock unseen;
        unseen.kind = Kind::Claimed;
        unseen.why = "another program has claimed it";
        // This block's command appears only in the summary; no fix is offered for it.
        unseen.commands = {"sudo fuser -v /dev/bus/usb/001/005"};
        QTest::newRow("claimed by someone unseen")
            << port(unseen) << "USB NFC reader, claimed by another program"
            << "The NFC reader on USB (" + usb +
                   ") cannot be opened: another program has claimed it. Run \"sudo fuser -v /dev/bus/usb/001/005\"."
            << -1 << QStringList{};
    }

    void usbNfcBlocked()
    {
        QFETCH(Port, port);
        QFETCH(QString, state);
        QFETCH(QString, summary);
        QFETCH(int, fix);
        QFETCH(QStringList, commands);
        QCOMPARE(QString::fromStdString(portsetup::stateLine(port, context())), state);
        // Before a reader that libnfc can open, a blocked one is not blamed.
        Port free;
        free.index = 1;
        free.report.path = "usb:1-3";
        free.nfc = portsetup::UsbNfcReader{"1-3", {"072f", "2200", "", "", "", "", {}, {}}, {}, 1, 6, {}, {}};
        // summaryPort picks index 1, the free reader, though the blocked one comes first.
        QCOMPARE(portsetup::summaryPort({port, free}, context()), std::optional<std::size_t>(1));
        QCOMPARE(QString::fromStdString(portsetup::summary({port}, context())), summary);
        const std::string details = portsetup::details(port, context());
        // The details give the USB location and the bus and device numbers set by the lambda
        // above.
        QVERIFY2(details.find("in USB port 1-2 (bus 1, device 5)") != std::string::npos, details.c_str());
        QVERIFY2(details.find(port.nfc->block.why) != std::string::npos, details.c_str());
        // Either no fix or exactly one, of the row's kind.
        QCOMPARE(port.fixes.size(), fix < 0 ? 0u : 1u);
        if (fix >= 0) {
            QCOMPARE(int(port.fixes[0].kind), fix);
            QStringList said;
            for (const std::string &c : port.fixes[0].commands)
                said << QString::fromStdString(c);
            QCOMPARE(said, commands);
        }
    }

    // The user's configuration file as the helper changes it: one key set
    // or removed, every other line kept; a file the library would not read
    // is left alone.
    void userSettings_data()
    {
        QTest::addColumn<QByteArray>("before");  // empty: no file
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");  // empty: removed
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("made") << QByteArray() << "ports"
                              << "/dev/ttyUSB0" << QByteArray("ports = /dev/ttyUSB0\n");
        // Every ports line goes, including the indented one written without spaces, and the new
        // line is added at the end; the other lines keep their order.
        QTest::newRow("replaced, the rest kept")
            << QByteArray("# mine\nports = /dev/ttyS0\ntimeout_ms = 400\n ports=/dev/ttyS1\n") << "ports"
            << "/dev/ttyUSB0" << QByteArray("# mine\ntimeout_ms = 400\nports = /dev/ttyUSB0\n");
        QTest::newRow("removed") << QByteArray("ports = /dev/ttyS0\ntrace = /tmp/t\n") << "ports"
                                 << "" << QByteArray("trace = /tmp/t\n");
        // A comment is a comment even when it names the key.
        QTest::newRow("a comment that names the key stays") << QByteArray("# ports = /dev/ttyS9\n") << "ports"
                                                            << "" << QByteArray("# ports = /dev/ttyS9\n");
    }
    void userSettings()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        // The rfreader folder does not exist for the "made" row, so setting the key must create
        // it.
        const std::string path = str(dir.filePath("rfreader/rfdll.conf"));
        if (!before.isEmpty())
            writeFile(path, before.toStdString());
        std::string why;
        // nullopt removes the key.
        QVERIFY(
            portsetup::setUserSetting(path, str(key), value.isEmpty() ? std::nullopt : std::optional(str(value)), why));
        QCOMPARE(QByteArray::fromStdString(fileText(path)), after);
        // Reading the key back gives the value just set, or nothing when it was removed.
        QCOMPARE(portsetup::userSetting(path, str(key)), value.isEmpty() ? std::nullopt : std::optional(str(value)));
        // What the library reads from it.
        const rfdll::Settings s =
            rfdll::settingsFrom({rfdll::readSettingsFile(path)}, [](const char *) { return nullptr; });
        QCOMPARE(s.problems, std::vector<std::string>{});
    }
    void userSettingsLeaveAHostileFileAlone()
    {
        QTemporaryDir dir;
        const fs::path real = str(dir.filePath("elsewhere")), path = str(dir.filePath("rfdll.conf"));
        writeFile(real, "timeout_ms = 300\n");
        // The settings path is a link to another file.
        fs::create_symlink(real, path);
        std::string why;
        // Refused, with a reason that names the link.
        QVERIFY(!portsetup::setUserSetting(path.string(), "ports", std::string("/dev/ttyUSB0"), why));
        QVERIFY2(QString::fromStdString(why).contains("symbolic link"), why.c_str());
        // Neither the target nor the link is touched.
        QCOMPARE(fileText(real), "timeout_ms = 300\n");
        QVERIFY(fs::is_symlink(path));
        // A value with a line end would add a second line to the file, and is refused.
        QVERIFY(!portsetup::setUserSetting(str(dir.filePath("x.conf")), "ports", std::string("/dev/a\nports = /dev/b"),
                                           why));
    }

    // The report: the survey, the configuration in force with where each
    // value came from, the files and what was left out, the trace's end.
    void reportText()
    {
        QTemporaryDir dir;
        const std::string trace = str(dir.filePath("trace.log"));
        std::string lines;
        // Sixty numbered lines and then a line with a bell byte.
        for (int i = 1; i <= 60; ++i)
            lines += "line " + std::to_string(i) + "\n";
        // The report escapes the bell, as its last line shows.
        writeFile(trace, lines + "bell\x07\n");
        portsetup::ReportInput in;
        Port p;
        p.report.path = "/dev/ttyUSB0";
        p.report.state = PortState::Silent;
        in.ports = {p};
        // These two texts appear in the report verbatim.
        in.listSource = "the ports that RFDLL_PORTS lists";
        in.usbNote = "not looked for, as the ports are listed";
        in.files = {
            {"/etc/rfreader/rfdll.conf", std::nullopt, {}},
            {"/home/alice/.config/rfreader/rfdll.conf", "timeout_ms = 300\nspeed = 1\ntrace = " + trace + "\n", {}}};
        // RFDLL_PORTS sets the ports, so the report names the variable as their source.
        in.settings = rfdll::settingsFrom(in.files, [](const char *name) -> const char * {
            return std::string_view(name) == "RFDLL_PORTS" ? "/dev/ttyUSB0" : nullptr;
        });
        const QString text = QString::fromStdString(portsetup::report(in, context()));
        const QString expectedStart =
            "rfreader setup report\n\n"
            "Summary: 1 port tried: nothing answered within 300 ms. Check that the reader is plugged in and switched "
            "on, then Check again.\n"
            "User: alice\n"
            "Privileged step: /usr/lib/rfreader/rfreader-port-access\n\n"
            "Ports, in the order the library tries them (the ports that RFDLL_PORTS lists):\n"
            "  com1  /dev/ttyUSB0  no reader answered within 300 ms\n"
            "USB NFC readers: not looked for, as the ports are listed\n\n"
            "Configuration in force:\n"
            "  ports: /dev/ttyUSB0 (RFDLL_PORTS)\n"
            "  timeout_ms: 300 (/home/alice/.config/rfreader/rfdll.conf line 1)\n"
            "  trace: " +
            QString::fromStdString(trace) +
            " (/home/alice/.config/rfreader/rfdll.conf line 3)\n"
            "  file /etc/rfreader/rfdll.conf: not there\n"
            "  file /home/alice/.config/rfreader/rfdll.conf: read\n"
            "  left out: /home/alice/.config/rfreader/rfdll.conf line 2 is left out: unknown key \"speed\" (known: "
            "ports, timeout_ms, trace)\n\n"
            "Last lines of the trace (" +
            QString::fromStdString(trace) +
            "):\n"
            "line 22\n";
        QVERIFY2(text.startsWith(expectedStart), qPrintable(text));
        QVERIFY2(text.endsWith("line 60\nbell\\x07\n"), qPrintable(text.right(100)));
    }

    // What the window says of a file not read or a line left out: why, the
    // fix, and the command where one does it, quoted for the shell; the
    // line itself as the user wrote it, made printable.
    void configurationNotes_data()
    {
        QTest::addColumn<QString>("ignored");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("command");
        // The folder has a space, so the command must be quoted for the shell while the note shows
        // it as written.
        const QString file = "/home/al ice/.config/rfreader/rfdll.conf";
        // The note gives the reason and the fix, and the command comes with single quotes around
        // the path.
        QTest::newRow("a folder others may write")
            << "its folder /home/al ice/.config may be written by others" << QByteArray()
            << file + " is not read: its folder /home/al ice/.config may be written by others. To fix: let no other "
                      "user write the folder: chmod go-w /home/al ice/.config."
            << "chmod go-w '/home/al ice/.config'";
        // This reason has no command that fixes it.
        QTest::newRow("another user's file")
            << "it belongs to another user" << QByteArray()
            << file + " is not read: it belongs to another user. To fix: keep the file in a folder of your own, in a "
                      "file of your own."
            << "";
        // Neither the byte order mark nor the leading blank appears in the quoted line, while its
        // control byte is escaped.
        QTest::newRow("a bad first line after a byte order mark")
            << "" << QByteArray("\xEF\xBB\xBF colour\x1B[2J = red\n")
            << file + " line 1 is left out: \"colour\\x1B[2J = red\": unknown key \"colour\\x1B[2J\" (known: ports, "
                      "timeout_ms, trace). To fix: correct the line or delete it."
            << "";
    }
    void configurationNotes()
    {
        QFETCH(QString, ignored);
        QFETCH(QByteArray, text);
        QFETCH(QString, note);
        QFETCH(QString, command);
        // The reason a file was not read, "" for none.
        rfdll::SettingsFile f{"/home/al ice/.config/rfreader/rfdll.conf", {}, ignored.toStdString()};
        // QByteArray() is null, so the rows with a reason have no text, as a file not read.
        if (!text.isNull())
            f.text = text.toStdString();
        const portsetup::ConfigNotes notes =
            portsetup::configNotes({f}, rfdll::settingsFrom({f}, [](const char *) { return nullptr; }));
        // Exactly one note per row.
        QCOMPARE(notes.lines, std::vector<std::string>{note.toStdString()});
        QCOMPARE(notes.commands,
                 command.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{command.toStdString()});
    }

    // The privileged program: writes the rule in one step with mode 0644,
    // then reloads udev and applies the rules; refuses bad arguments without
    // writing or running anything.
    void portAccess_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("udevadmStatus");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("file");  // the rule file it leaves, or ""
        QTest::addColumn<QStringList>("runs");
        // The two udevadm runs: reload the rules, then apply them to every tty.
        const QStringList both{"control --reload", "trigger --action=change --subsystem-match=tty"};
        QTest::newRow("with a serial") << QStringList{"0403", "6001", "A1B2C3"} << 0 << 0
                                       << "70-rfreader-0403-6001-A1B2C3.rules" << both;
        QTest::newRow("without") << QStringList{"0403", "6001"} << 0 << 0 << "70-rfreader-0403-6001.rules" << both;
        // The first run fails with 3: exit status 1, the rule file stays, and no trigger follows.
        QTest::newRow("udevadm fails") << QStringList{"0403", "6001"} << 3 << 1 << "70-rfreader-0403-6001.rules"
                                       << QStringList{"control --reload"};
        // Bad arguments give status 2, with nothing written and udevadm never run.
        QTest::newRow("a serial with a quote") << QStringList{"0403", "6001", "A\"B"} << 0 << 2 << "" << QStringList{};
        QTest::newRow("a path for a serial") << QStringList{"0403", "6001", "../../x"} << 0 << 2 << "" << QStringList{};
        // An empty serial given as an argument is refused, while leaving it out is not.
        QTest::newRow("an empty serial") << QStringList{"0403", "6001", ""} << 0 << 2 << "" << QStringList{};
        QTest::newRow("too few") << QStringList{"0403"} << 0 << 2 << "" << QStringList{};
        QTest::newRow("too many") << QStringList{"0403", "6001", "A", "B"} << 0 << 2 << "" << QStringList{};
        // The port form writes a rule named after the tty.
        QTest::newRow("a root-only port")
            << QStringList{"--port", "ttyS0"} << 0 << 0 << "70-rfreader-port-ttyS0.rules" << both;
        // Patterns, paths, names that are not ttys, and a missing name are all refused.
        QTest::newRow("a port pattern") << QStringList{"--port", "tty*"} << 0 << 2 << "" << QStringList{};
        QTest::newRow("a port path") << QStringList{"--port", "ttyS0/../../x"} << 0 << 2 << "" << QStringList{};
        QTest::newRow("not a tty") << QStringList{"--port", "sda"} << 0 << 2 << "" << QStringList{};
        QTest::newRow("no port") << QStringList{"--port"} << 0 << 2 << "" << QStringList{};
        // The console of the test's own machine is ttyS1 (below).
        QTest::newRow("the system's console") << QStringList{"--port", "ttyS1"} << 0 << 2 << "" << QStringList{};
        // tty1 is not in the console file, yet is refused as a virtual console.
        QTest::newRow("a virtual console") << QStringList{"--port", "tty1"} << 0 << 2 << "" << QStringList{};
        QTest::newRow("the current virtual console") << QStringList{"--port", "tty0"} << 0 << 2 << "" << QStringList{};
    }
    void portAccess()
    {
        QFETCH(QStringList, args);
        QFETCH(int, udevadmStatus);
        QFETCH(int, status);
        QFETCH(QString, file);
        QFETCH(QStringList, runs);
        QTemporaryDir rules;
        // The fake's status decides how each run of udevadm ends.
        FakeUdevadm udevadm(udevadmStatus);
        std::vector<std::string> argv;
        for (const QString &a : args)
            argv.push_back(str(a));
        std::ostringstream err;
        QTemporaryDir sys;
        // The console file names tty0 and ttyS1, which the rows refuse as consoles.
        const QString console = sys.filePath("active");
        QFile active(console);
        QVERIFY(active.open(QIODevice::WriteOnly) && active.write("tty0 ttyS1\n") > 0);
        active.close();
        // Its arguments: the rule folder, udevadm's path, a stream for messages and the console
        // file.
        QCOMPARE(portsetup::portAccessMain(argv, str(rules.path()), udevadm.path(), err, str(console)), status);
        QCOMPARE(udevadm.runs(), runs);
        // Only files count: exactly the expected one, or none.
        QCOMPARE(QDir(rules.path()).entryList(QDir::Files), file.isEmpty() ? QStringList{} : QStringList{file});
        if (file.isEmpty())
            return;
        const fs::path written = fs::path(str(rules.path())) / str(file);
        // The port rule gives the tty by KERNEL name to the group dialout with mode 0660.
        if (argv[0] == "--port") {
            QCOMPARE(fileText(written), "# A port for the RF reader: the group dialout may use it.\n"
                                        "SUBSYSTEM==\"tty\", KERNEL==\"" +
                                            argv[1] + "\", GROUP=\"dialout\", MODE=\"0660\"\n");
        } else {
            // The adapter rule must be exactly what ruleText gives for the same fields.
            const portsetup::RuleFields fields{argv[0], argv[1], argv.size() > 2 ? argv[2] : ""};
            QCOMPARE(fileText(written), portsetup::ruleText(fields));
        }
        struct stat st {};
        QCOMPARE(::stat(written.c_str(), &st), 0);
        // Exactly 0644, whatever the umask.
        QCOMPARE(st.st_mode & 07777, 0644u);
        // Something is always written to the message stream when a rule is left.
        QVERIFY(!err.str().empty());
    }

    // Who holds a port, as anyone may see it: a lock on its node, or a
    // process whose controlling terminal it is, whatever its name holds.
    void holderSeenByAnyone_data()
    {
        QTest::addColumn<QString>("locks");
        QTest::addColumn<QString>("stat");  // of process 812
        QTest::addColumn<long>("pid");      // found, or 0
        struct stat node {};
        QVERIFY(::stat("/dev/null", &node) == 0);
        // The file system's device numbers in two-digit hex and the node's inode, as /proc/locks
        // writes them.
        const QString where = QString::asprintf("%02x:%02x:%llu", major(node.st_dev), minor(node.st_dev),
                                                static_cast<unsigned long long>(node.st_ino));
        // The node's device number as /proc/PID/stat encodes tty_nr: /dev/null's 1:3 gives 3 | (1
        // << 8) = 259.
        const unsigned tty =
            (minor(node.st_rdev) & 0xff) | (major(node.st_rdev) << 8) | ((minor(node.st_rdev) & ~0xffu) << 12);
        // A stat line whose tty_nr field is 0, no terminal.
        const QString otherStat = "812 (getty) S 1 812 812 0 -1 4194560";
        // A granted lock by 812 on /dev/null's node.
        QTest::newRow("a lock") << "1: FLOCK  ADVISORY  WRITE 812 " + where + " 0 EOF\n" << otherStat << 812L;
        // "->" marks a process waiting for the lock, so it holds nothing.
        QTest::newRow("a waiter for a lock is no holder") << "1: -> FLOCK  ADVISORY  WRITE 813 " + where + " 0 EOF\n"
                                                          << otherStat << 0L;
        // A lock on some other node.
        QTest::newRow("a lock on another node") << "1: FLOCK  ADVISORY  WRITE 812 00:05:1 0 EOF\n" << otherStat << 0L;
        // A name with ")" and spaces inside, so the fields must be read after the last ")".
        QTest::newRow("controlling terminal")
            << "" << QString("812 (a) b) 0 0) S 1 812 812 %1 -1 4194560").arg(tty) << 812L;
        QTest::newRow("another terminal") << "" << otherStat << 0L;
    }
    void holderSeenByAnyone()
    {
        QFETCH(QString, locks);
        QFETCH(QString, stat);
        QFETCH(long, pid);
        // A made-up /proc with a locks file and one process, 812.
        QTemporaryDir proc;
        writeFile(str(proc.filePath("locks")), str(locks));
        fs::create_directory(str(proc.filePath("812")));
        writeFile(str(proc.filePath("812/stat")), str(stat) + "\n");
        // The program is expected from comm, as the stat line's name differs.
        writeFile(str(proc.filePath("812/comm")), "getty\n");
        const std::optional<portsetup::SeenHolder> seen = portsetup::holderSeenByAnyone("/dev/null", str(proc.path()));
        QCOMPARE(seen ? seen->pid : 0L, pid);
        if (seen) {
            QCOMPARE(seen->program, std::string("getty"));
            // The user is expected to be this process's own, the owner of the files written here.
            QCOMPARE(seen->user, portsetup::nameOfUser(::getuid()));
        }
    }

    // A port another user's process holds: its name and user, the command
    // that shows it, and the look as root offered.
    void heldByAnotherUser_data()
    {
        QTest::addColumn<QString>("holderUser");
        QTest::addColumn<bool>("named");      // the process could be seen
        QTest::addColumn<QString>("detail");  // the library's reason
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("summary");
        QTest::newRow("seen")
            << "root" << true << ""
            << "held by process 812 (getty) of the user root"
            << "/dev/ttyS0 is held by getty (process 812): it runs as root: ask them to close it, or "
               "\"sudo fuser -v /dev/ttyS0\" shows which (\"Look as root…\" below), then Check again.";
        QTest::newRow("not seen") << "" << false << ""
                                  << "held by another program"
                                  << "/dev/ttyS0 is held by another program: most likely a program of another user, "
                                     "which you may not see; \"sudo fuser -v /dev/ttyS0\" shows which (\"Look as "
                                     "root…\" below).";
        // A terminal left in exclusive mode by a program of this user's
        // that has ended: nobody may hold it, and what clears it is said.
        const QString exclusive = "in exclusive mode, which only root can open: another program has it open so, or "
                                  "left it so when it ended (unplugging the adapter, or ending the other side, clears "
                                  "it)";
        QTest::newRow("exclusive mode") << "" << false << exclusive << "held by another program"
                                        << "/dev/ttyS0 is held by another program: " + exclusive +
                                               "; \"sudo fuser -v /dev/ttyS0\" shows which (\"Look as root…\" below).";
    }
    void heldByAnotherUser()
    {
        QFETCH(QString, holderUser);
        QFETCH(bool, named);
        QFETCH(QString, detail);
        QFETCH(QString, line);
        QFETCH(QString, summary);
        portsetup::Context c = context();
        // With fuser's path set, a look as root is offered.
        c.fuser = "/usr/bin/fuser";
        Port p;
        p.report.path = "/dev/ttyS0";
        p.report.state = PortState::Held;
        // The library's reason, which the summary repeats when there is one.
        p.report.detail = str(detail);
        if (named)
            p.report.holder = rfdll::Holder{812, "getty", {}, {}};
        p.holderUser = str(holderUser);
        p.fixes = portsetup::fixesFor(p, c);
        // Every row gets the one look-as-root fix, running fuser -v on the port.
        QCOMPARE(p.fixes.size(), 1u);
        QCOMPARE(p.fixes[0].privileged, (std::vector<std::string>{"/usr/bin/fuser", "-v", "/dev/ttyS0"}));
        QCOMPARE(p.fixes[0].commands, std::vector<std::string>{"sudo fuser -v /dev/ttyS0"});
        QCOMPARE(QString::fromStdString(portsetup::stateLine(p, c)), line);
        QCOMPARE(QString::fromStdString(portsetup::summary({p}, c)), summary);
        QVERIFY(portsetup::details(p, c).find("sudo fuser -v /dev/ttyS0") != std::string::npos);
    }

    // "Test this reader" against the virtual reader: each step with its
    // outcome, the card where there is one, and what the reader saw.
    void testThisReader_data()
    {
        QTest::addColumn<QStringList>("args");  // rfemu's
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("seen");  // among rfemu's lines, in this order
        // The steps and their outcomes, as the test reports them.
        QTest::newRow("our reader") << QStringList{} << QStringList{"power on: OK", "beep: OK", "power off: OK"}
                                    << QStringList{"power on", "beep", "power off"};
        QTest::newRow("our reader with a card")
            << QStringList{"--card=04A1B2C3"}
            << QStringList{"power on: OK", "beep: OK", "card: UID 04A1B2C3", "power off: OK"}
            << QStringList{"power on", "beep", "power off"};
        // A card gives its UID, and for this kind of reader also ATQA and SAK.
        QTest::newRow("a PN532 with a card")
            << QStringList{"--pn532", "--card=04A1B2C3"}
            << QStringList{"field on: OK", "card: UID 04A1B2C3, ATQA 0004, SAK 08", "field off: OK"}
            << QStringList{"rf field on", "rf field off"};
        QTest::newRow("a PN532 without one")
            << QStringList{"--pn532"} << QStringList{"field on: OK", "card: no card within 1 s", "field off: OK"}
            << QStringList{"rf field on", "rf field off"};
    }
    void testThisReader()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, seen);
        VirtualReader reader(args);
        QVERIFY(reader.started());
        portsetup::Context c = context();
        c.timeoutMs = 1000;  // libnfc's commands, far from the edge on a busy machine
        const std::vector<Port> ports = portsetup::survey({str(reader.path())}, c);
        QCOMPARE(ports.size(), 1u);
        // A surveyed reader must count as testable before it is tested.
        QVERIFY(portsetup::testable(ports[0]));
        // The third argument matches the "no card within 1 s" outcome.
        const portsetup::ReaderTest t = portsetup::testReader(ports[0], c, 1000);
        QStringList got;
        for (const portsetup::TestStep &step : t.steps)
            got += QString::fromStdString(step.what + ": " + step.outcome);
        QVERIFY2(got == steps, qPrintable(got.join(" | ") + " — " + QString::fromStdString(t.verdict)));
        for (const QString &line : seen)
            QVERIFY2(reader.waitForLine(line), qPrintable(line + " | " + reader.lines().join('|')));
    }

    // By hand, giving a root-only port to dialout also adds the user to it,
    // and says when that counts; for a member of dialout it does neither.
    void portToGroupByHand()
    {
        Port p;
        p.report.path = "/dev/ttyS0";
        p.report.state = PortState::NoPermission;
        // Root-only, group root, with the user in no group yet.
        p.access = portsetup::Access{"root", "root", 0, "crw-------", false, false, false, "ttyS0"};
        // Gives the single fix, or an empty Fix when there is not exactly one.
        const auto byHand = [&] {
            const std::vector<portsetup::Fix> fixes = portsetup::fixesFor(p, context());
            return fixes.size() == 1 ? fixes[0] : portsetup::Fix{};
        };
        const std::vector<std::string> tail{"sudo usermod -a -G dialout alice",
                                            "# alice is in the group dialout from the next login on: log out and in "
                                            "again."};
        portsetup::Fix f = byHand();
        // Five commands, the last two being usermod and a comment on the next login.
        QCOMPARE(f.commands.size(), 5u);
        QCOMPARE(std::vector<std::string>(f.commands.end() - 2, f.commands.end()), tail);
        QVERIFY(f.question.find("and add alice to the group dialout, from the next login on?") != std::string::npos);
        // The done text is the port sentence followed by the comment, without its "# ".
        QCOMPARE(f.done, "The port belongs to the group dialout now. " + tail[1].substr(2));
        // Once in dialout now and at login, neither usermod nor its comment is needed.
        p.access->inRuleGroupAtLogin = p.access->inRuleGroupNow = true;
        f = byHand();
        // Three commands remain.
        QCOMPARE(f.commands.size(), 3u);
        QCOMPARE(f.done, "The port belongs to the group dialout now. You are in it: Check again.");
    }

    // A port's rule with the user who asked added to dialout: usermod only
    // once the rule is in place, and only for that user.
    void portAccessJoins_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("asker");  // PKEXEC_UID, or "" for none
        QTest::addColumn<int>("usermodStatus");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("usermodRuns");
        const QString me = QString::fromStdString(portsetup::nameOfUser(::getuid()));
        const QString uid = QString::number(::getuid());
        // PKEXEC_UID is this process's uid, so the user may be added.
        QTest::newRow("the user who asked") << me << uid << 0 << 0 << QStringList{"-a -G dialout " + me};
        // Without PKEXEC_UID, adding the named user is allowed.
        QTest::newRow("not through pkexec") << me << "" << 0 << 0 << QStringList{"-a -G dialout " + me};
        // usermod fails with 6, giving exit status 1 with the rule left in place.
        QTest::newRow("usermod fails") << me << uid << 6 << 1 << QStringList{"-a -G dialout " + me};
        // A PKEXEC_UID for another uid refuses the join with status 2, before anything is written.
        QTest::newRow("another user than the one who asked") << me << "99999" << 0 << 2 << QStringList{};
        QTest::newRow("no such user") << "rfreader-nobody-here"
                                      << "" << 0 << 2 << QStringList{};
        // A name starting with '-' is refused, so it cannot reach usermod as an option.
        QTest::newRow("an option for a name") << "-o"
                                              << "" << 0 << 2 << QStringList{};
    }
    void portAccessJoins()
    {
        QFETCH(QString, user);
        QFETCH(QString, asker);
        QFETCH(int, usermodStatus);
        QFETCH(int, status);
        QFETCH(QStringList, usermodRuns);
        QTemporaryDir rules;
        // Both fakes log apart, each in its own folder; the second one stands in for usermod.
        FakeUdevadm udevadm, usermod(usermodStatus);
        if (asker.isEmpty())
            qunsetenv("PKEXEC_UID");
        else
            qputenv("PKEXEC_UID", asker.toUtf8());
        // Clears PKEXEC_UID on every way out, including a failed QCOMPARE, so later tests do not
        // see it.
        const auto unset = qScopeGuard([] { qunsetenv("PKEXEC_UID"); });
        std::ostringstream err;
        // The usermod path is the last argument, and no console file exists.
        QCOMPARE(portsetup::portAccessMain({"--port", "ttyS0", "--join", str(user)}, str(rules.path()), udevadm.path(),
                                           err, "/nonexistent/console/active", usermod.path()),
                 status);
        QCOMPARE(usermod.runs(), usermodRuns);
        // Status 2 writes no rule; 0 and 1 leave one.
        QCOMPARE(QDir(rules.path()).entryList(QDir::Files).size(), status == 2 ? 0 : 1);
        // On status 1 the messages say the rule is in place but usermod failed, so the rule is
        // written first.
        QVERIFY2(status != 1 || err.str().find("the rule is in place, but \"usermod") != std::string::npos,
                 err.str().c_str());
    }
};

// Runs the slots without a GUI application; the .moc include provides Q_OBJECT's meta code for a
// class defined in this file.
QTEST_GUILESS_MAIN(SetupHelper)
#include "test_setuphelper.moc"
