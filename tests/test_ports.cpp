// Which ports auto_open tries, and in what order.
#include "ports.h"
#include "ports_sysfs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Ports = std::vector<std::string>;
Q_DECLARE_METATYPE(Ports)

class PortsTest : public QObject {
    Q_OBJECT
private slots:
    void splitList_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<Ports>("ports");
        QTest::newRow("one") << "/dev/ttyUSB0" << Ports{"/dev/ttyUSB0"};
        QTest::newRow("two") << "/dev/ttyUSB0:/dev/pts/3" << Ports{"/dev/ttyUSB0", "/dev/pts/3"};
        QTest::newRow("empty entries dropped") << ":/a::/b:" << Ports{"/a", "/b"};
        QTest::newRow("empty") << "" << Ports{};
        QTest::newRow("spaces kept") << "/tmp/my port" << Ports{"/tmp/my port"};
    }
    void splitList()
    {
        QFETCH(QString, list);
        QFETCH(Ports, ports);
        QCOMPARE(rfdll::splitPortList(list.toStdString(), ':'), ports);
    }

    void environmentListWins()
    {
        qputenv("RFDLL_PORTS", "/x:/y");
        QCOMPARE(rfdll::candidatePorts(), (Ports{"/x", "/y"}));
        qunsetenv("RFDLL_PORTS");
    }

    // A made-up /sys/class/tty: device-backed ttys only, no phantom UARTs,
    // USB serial first, then ACM, then legacy, each in numeric order.
    void systemPortsFromSysfs()
    {
        QTemporaryDir root;
        QDir sys(root.path());
        auto tty = [&](const QString &name, bool device, const char *type = nullptr) {
            QVERIFY(sys.mkpath(name));
            if (device)
                QVERIFY(sys.mkpath(name + "/device"));
            if (type) {
                QFile f(sys.filePath(name + "/type"));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(type);
            }
        };
        tty("tty1", false);
        tty("ptmx", false);
        tty("console", false);
        tty("ttyS0", true, "4\n");
        tty("ttyS1", true, "0\n");  // no UART behind it
        tty("ttyS10", true, "4\n");
        tty("ttyS2", true, "4\n");
        tty("ttyUSB10", true);
        tty("ttyUSB2", true);
        tty("ttyACM0", true);
        tty("ttyAMA0", true);

        QCOMPARE(rfdll::sysfsPorts(root.path().toStdString(), "/dev"),
                 (Ports{"/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10",
                        "/dev/ttyAMA0"}));
    }

    void noSysfs() { QCOMPARE(rfdll::sysfsPorts("/nonexistent/class/tty", "/dev"), Ports{}); }
};

QTEST_APPLESS_MAIN(PortsTest)
#include "test_ports.moc"
