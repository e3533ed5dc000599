// The reader operations against the scripted reader library.
#include "fakerfdll.h"
#include "readerops.h"
#include "rfdll.h"

#include <QTest>

#include <climits>

using fakerfdll::Call;
using fakerfdll::Fn;
using reader::DeviceButtons;
using reader::Outcome;

Q_DECLARE_METATYPE(DeviceButtons)

namespace {

std::vector<Call> calls() { return fakerfdll::calls(); }

const char *text(const std::optional<std::string> &s) { return s ? s->c_str() : "<none>"; }

}  // namespace

class ReaderOps : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QCOMPARE(readerHandle, -1); }  // before any operation ran
    void init()
    {
        fakerfdll::reset();
        readerHandle = -1;
    }

    void connect_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("status");
        QTest::addColumn<DeviceButtons>("buttons");

        const auto ok = DeviceButtons::Enable;
        QTest::newRow("port 0") << 7 << 0 << "Open com1 OK" << ok;
        QTest::newRow("port 9") << 7 << 9 << "Open comA OK" << ok;
        QTest::newRow("port 10") << 7 << 10 << "Open comB OK" << ok;
        QTest::newRow("port 15") << 7 << 15 << "Open com10 OK" << ok;
        QTest::newRow("port 254") << 7 << 254 << "Open comFF OK" << ok;
        QTest::newRow("port -1") << 7 << -1 << "Open com0 OK" << ok;
        QTest::newRow("port -2") << 7 << -2 << "Open comFFFFFFFF OK" << ok;
        QTest::newRow("port max") << 7 << INT_MAX << "Open com80000000 OK" << ok;
        QTest::newRow("handle 1") << 1 << 3 << "Open com4 OK" << ok;
        QTest::newRow("handle max") << INT_MAX << 0 << "Open com1 OK" << ok;
        const auto same = DeviceButtons::Unchanged;
        QTest::newRow("result 0") << 0 << 4 << "Open COMx error" << same;
        QTest::newRow("result -1") << -1 << 4 << "Open COMx error" << same;
        QTest::newRow("result min") << INT_MIN << 4 << "Open COMx error" << same;
    }
    void connect()
    {
        QFETCH(int, result);
        QFETCH(int, port);
        QFETCH(QString, status);
        QFETCH(DeviceButtons, buttons);

        fakerfdll::scriptOpen(result, port);
        const Outcome outcome = reader::connect();

        QCOMPARE(QString::fromStdString(outcome.status.value_or("<none>")), status);
        QCOMPARE(outcome.buttons, buttons);
        QCOMPARE(readerHandle, result);  // stored unchanged, success or not
        // One library call, made with the port number set to 0.
        QCOMPARE(calls(), (std::vector<Call>{{Fn::AutoOpen, 0, 0}}));
    }

    void powerCommand_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("status");

        QTest::newRow("on, 0") << true << 0 << " Power ON OK ";
        QTest::newRow("on, 1") << true << 1 << " Power ON error ";
        QTest::newRow("on, -1") << true << -1 << " Power ON error ";
        QTest::newRow("on, min") << true << INT_MIN << " Power ON error ";
        QTest::newRow("off, 0") << false << 0 << " Power OFF OK ";
        QTest::newRow("off, 2") << false << 2 << " Power OFF error ";
        QTest::newRow("off, -5") << false << -5 << " Power OFF error ";
    }
    void powerCommand()
    {
        QFETCH(bool, on);
        QFETCH(int, result);
        QFETCH(QString, status);

        // Straight after a connect, with no other command before it.
        fakerfdll::scriptOpen(42, 0);
        reader::connect();
        fakerfdll::reset();
        on ? fakerfdll::scriptTurnOn(result) : fakerfdll::scriptTurnOff(result);

        const Outcome outcome = on ? reader::powerOn() : reader::powerOff();

        QCOMPARE(QString::fromStdString(outcome.status.value_or("<none>")), status);
        QCOMPARE(outcome.buttons, DeviceButtons::Unchanged);
        QCOMPARE(readerHandle, 42);
        // The command, then the beep whatever the command's result was.
        const Fn command = on ? Fn::TurnOn : Fn::TurnOff;
        QCOMPARE(calls(), (std::vector<Call>{{command, 42, 0}, {Fn::Beep, 42, 1}}));
    }

    void beep()
    {
        readerHandle = 9;
        const Outcome outcome = reader::beep();
        QVERIFY2(!outcome.status, text(outcome.status));
        QCOMPARE(outcome.buttons, DeviceButtons::Unchanged);
        QCOMPARE(readerHandle, 9);
        QCOMPARE(calls(), (std::vector<Call>{{Fn::Beep, 9, 1}}));
    }

    // Disconnect and release from every condition the handle can be in.
    void closing_data()
    {
        QTest::addColumn<bool>("isRelease");
        QTest::addColumn<int>("handle");
        QTest::addColumn<bool>("closes");

        for (const bool isRelease : {false, true}) {
            const char *op = isRelease ? "release" : "disconnect";
            QTest::addRow("%s, never connected", op) << isRelease << -1 << false;
            QTest::addRow("%s, after a disconnect", op) << isRelease << 0 << false;
            QTest::addRow("%s, after a failed connect", op) << isRelease << -6 << false;
            QTest::addRow("%s, open", op) << isRelease << 3 << true;
        }
    }
    void closing()
    {
        QFETCH(bool, isRelease);
        QFETCH(int, handle);
        QFETCH(bool, closes);

        readerHandle = handle;
        if (isRelease) {
            reader::release();
        } else {
            const Outcome outcome = reader::disconnect();
            QVERIFY2(!outcome.status, text(outcome.status));  // the label keeps its text
            QCOMPARE(outcome.buttons, DeviceButtons::Disable);
        }
        QCOMPARE(readerHandle, 0);
        const std::vector<Call> expected =
            closes ? std::vector<Call>{{Fn::CloseComm, handle, 0}} : std::vector<Call>{};
        QCOMPARE(calls(), expected);
    }

    void twoConnectsDoNotCloseInBetween()
    {
        fakerfdll::scriptOpen(5, 0);
        fakerfdll::scriptOpen(6, 1);
        QCOMPARE(reader::connect().status, "Open com1 OK");
        QCOMPARE(reader::connect().status, "Open com2 OK");
        QCOMPARE(readerHandle, 6);
        QCOMPARE(calls(), (std::vector<Call>{{Fn::AutoOpen, 0, 0}, {Fn::AutoOpen, 0, 0}}));
    }

    // A failed connect after a good one leaves its result in the handle, and
    // the commands that follow pass that value to the library.
    void failedConnectAfterGoodOne()
    {
        fakerfdll::scriptOpen(5, 0);
        fakerfdll::scriptOpen(-3);
        reader::connect();
        const Outcome failed = reader::connect();
        QCOMPARE(failed.status, "Open COMx error");
        QCOMPARE(failed.buttons, DeviceButtons::Unchanged);
        QCOMPARE(readerHandle, -3);

        fakerfdll::reset();
        fakerfdll::scriptTurnOn(-3);
        QCOMPARE(reader::powerOn().status, " Power ON error ");
        reader::beep();
        QCOMPARE(calls(), (std::vector<Call>{{Fn::TurnOn, -3, 0}, {Fn::Beep, -3, 1}, {Fn::Beep, -3, 1}}));
    }

    void eachHandleClosedAtMostOnce()
    {
        fakerfdll::scriptOpen(8, 0);
        reader::connect();
        reader::disconnect();
        reader::disconnect();
        reader::release();
        QCOMPARE(calls(), (std::vector<Call>{{Fn::AutoOpen, 0, 0}, {Fn::CloseComm, 8, 0}}));

        fakerfdll::reset();
        fakerfdll::scriptOpen(9, 0);
        reader::connect();
        reader::release();
        reader::release();
        reader::disconnect();
        QCOMPARE(calls(), (std::vector<Call>{{Fn::AutoOpen, 0, 0}, {Fn::CloseComm, 9, 0}}));
    }
};

QTEST_APPLESS_MAIN(ReaderOps)
#include "test_readerops.moc"
