// rwrf and the setup helper from a terminal: --help and --version answer
// without a display, a bad command line ends with status 2 and one line on
// standard error, and the helper without a display says so and names
// --report.
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

// Each test runs rwrf or rfreader-setup as a child process in an environment with no display, and
// checks its exit code and both output streams.
class CommandLine : public QObject {
    Q_OBJECT
private slots:
    // Each row gives a program, its arguments, the exit code it should end with, a regular
    // expression that all of standard output must match, and the exact text of standard error.
    void answers_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("out");  // a pattern for all of standard output
        QTest::addColumn<QString>("err");  // all of standard error
        const QString rwrf = RWRF_PATH, setup = SETUP_PATH;
        // The brackets and dots are escaped because the output column is a regular expression. The
        // "(.*\n)+" part needs at least one more line after the usage line, and each of those
        // lines must end in a newline.
        const QString usage = "Usage: %1 \\[OPTION\\]\\.\\.\\.\n(.*\n)+";
        const QString version = QString("%1 \\(rfreader\\) ") + RF_VERSION + "\nLicense: MIT\\.\n";
        const QString tryHelp = "Try '%1 --help'.\n";
        for (const auto &[path, name] :
             {std::pair{rwrf, QString("rwrf")}, std::pair{setup, QString("rfreader-setup")}}) {
            // For rwrf and "--bogus" this gives "rwrf: unrecognized option '--bogus'\nTry 'rwrf
            // --help'.\n": the reason, then the hint, on standard error.
            const QString bad = name + ": %1\n" + tryHelp.arg(name);
            QTest::addRow("%s --help", qPrintable(name)) << path << QStringList{"--help"} << 0 << usage.arg(name) << "";
            QTest::addRow("%s -h", qPrintable(name)) << path << QStringList{"-h"} << 0 << usage.arg(name) << "";
            QTest::addRow("%s --version", qPrintable(name))
                << path << QStringList{"--version"} << 0 << version.arg(name) << "";
            QTest::addRow("%s unknown option", qPrintable(name))
                << path << QStringList{"--bogus"} << 2 << "" << bad.arg("unrecognized option '--bogus'");
            // A bad option that comes before --help still ends the run with status 2 and no usage
            // text, so the error is found before --help is acted on.
            QTest::addRow("%s unknown option before --help", qPrintable(name))
                << path << QStringList{"-x", "--help"} << 2 << "" << bad.arg("unrecognized option '-x'");
            QTest::addRow("%s an argument", qPrintable(name))
                << path << QStringList{"/dev/ttyUSB0"} << 2 << "" << bad.arg("unexpected argument '/dev/ttyUSB0'");
            QTest::addRow("%s toolkit option without its value", qPrintable(name))
                << path << QStringList{"-style"} << 2 << "" << bad.arg("option '-style' requires an argument");
            // A toolkit option's value is no stray argument.
            QTest::addRow("%s toolkit option, then --version", qPrintable(name))
                << path << QStringList{"-platform", "offscreen", "--style=fusion", "--version"} << 0
                << version.arg(name) << "";
        }
        // Only the helper has these rows. With no display and no --report it ends with status 1
        // and names the option that works without a display.
        QTest::newRow("rfreader-setup without a display")
            << setup << QStringList{} << 1 << ""
            << "rfreader-setup: cannot open the display (DISPLAY is not set); rfreader-setup --report prints the "
               "report without one\n";
        QTest::newRow("rfreader-setup --report after a toolkit option")
            << setup << QStringList{"-style", "fusion", "--report"} << 0 << "rfreader setup report\n(.*\n)+"
            << "";
        QTest::newRow("rfreader-setup --report with a bad option")
            << setup << QStringList{"--report", "--reprot"} << 2 << ""
            << "rfreader-setup: unrecognized option '--reprot'\nTry 'rfreader-setup --help'.\n";
    }
    void answers()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(int, exit);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcess process;
        process.setProcessEnvironment(withoutDisplay());
        process.start(program, args);
        // The 20 second bound makes a program that hangs fail the test instead of blocking the
        // test run.
        QVERIFY(process.waitForFinished(20000));
        // A normal exit is checked before the exit code, so a crash is never read as an exit
        // status.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        const QString said = QString::fromLocal8Bit(process.readAllStandardOutput());
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), err);
        // The \A and \z anchors around a non-capturing group make the pattern match the whole
        // output, not just a part of it. On a failure, the actual output is printed.
        QVERIFY2(QRegularExpression("\\A(?:" + out + ")\\z").match(said).hasMatch(), qPrintable(said));
        QCOMPARE(process.exitCode(), exit);
    }

    // What cannot be written is a failure, not a success.
    void outputLost()
    {
        for (const QString &program : {QString(RWRF_PATH), QString(SETUP_PATH)})
            for (const char *option : {"--help", "--version"}) {
                QProcess process;
                process.setProcessEnvironment(withoutDisplay());
                // Every write to /dev/full fails, so --help and --version must notice that their
                // output was lost and end with status 1.
                process.setStandardOutputFile("/dev/full");
                process.start(program, {option});
                QVERIFY(process.waitForFinished(20000));
                QCOMPARE(process.exitCode(), 1);
            }
    }

private:
    // Removing these four variables leaves Qt no display or platform to find. RFDLL_PORTS is given
    // a fixed path instead of whatever the caller's environment holds.
    static QProcessEnvironment withoutDisplay()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            env.remove(variable);
        env.insert("RFDLL_PORTS", "/dev/rfreader-none");
        return env;
    }
};

// The test binary itself starts no GUI application, so it needs no display either.
QTEST_GUILESS_MAIN(CommandLine)
#include "test_commandline.moc"
