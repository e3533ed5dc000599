// The library when an allocation fails inside a call: every allocation that
// auto_open makes (on the calling thread) is made to fail in turn, and each
// time the call comes back with a code, the process goes on, and the ports
// are left as they were found: no descriptor on them, not locked, not
// exclusive, their settings given back. The test replaces operator new for
// the whole program, the library's allocations among them.
#include "porttest.h"
#include "rfdll.h"
#include "virtualreader.h"

#include <QTemporaryDir>
#include <QDir>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <new>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace {

thread_local bool tCounting = false;  // allocations on this thread are counted
thread_local long tCount = 0;
thread_local long tFailAt = 0;  // the allocation, counted from 1, that fails; 0 for none

void *allocate(std::size_t size)
{
    if (tCounting && ++tCount == tFailAt)
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Counts the allocations of one call, failing the failAt'th.
template <typename F>
auto counted(long failAt, long &count, F call)
{
    tCount = 0;
    tFailAt = failAt;
    tCounting = true;
    const auto result = call();
    tCounting = false;
    count = tCount;
    return result;
}

struct PortLook {
    bool locked = false;
    bool exclusive = false;
    termios settings{};
};
PortLook lookAt(const QString &path)
{
    PortLook l;
    const int fd = ::open(qPrintable(path), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return l;
    int on = 0;
    l.exclusive = ioctl(fd, TIOCGEXCL, &on) == 0 && on;
    l.locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    tcgetattr(fd, &l.settings);
    ::close(fd);
    return l;
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

class AllocFail : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        qputenv("RFDLL_TIMEOUT_MS", "200");
        qputenv("LIBNFC_LOG_LEVEL", "0");
        qunsetenv("RFDLL_TRACE");
    }

    void eachAllocationOfAConnect_data()
    {
        QTest::addColumn<QStringList>("ports");  // rfemu's arguments for each port, "ours" for none
        QTest::addColumn<bool>("traced");
        QTest::newRow("ours") << QStringList{"ours"} << false;
        QTest::newRow("ours, traced") << QStringList{"ours"} << true;
        QTest::newRow("ours behind a silent port") << QStringList{"--silent", "ours"} << false;
        QTest::newRow("PN532") << QStringList{"--pn532"} << false;
        QTest::newRow("PN532, traced") << QStringList{"--pn532"} << true;
    }
    void eachAllocationOfAConnect()
    {
        QFETCH(QStringList, ports);
        QFETCH(bool, traced);
        // Not a test of time: each connect's deadline far from the edge (at
        // 200 ms a PN532's connect was seen to miss its bound on busy
        // cores), shorter where a silent port makes every connect wait it out.
        qputenv("RFDLL_TIMEOUT_MS", ports.contains("--silent") ? "1000" : "2000");
        QTemporaryDir dir;
        if (traced)
            qputenv("RFDLL_TRACE", dir.filePath("trace.txt").toLocal8Bit());
        std::vector<std::unique_ptr<VirtualReader>> emus;
        QStringList paths;
        for (const QString &p : ports) {
            emus.push_back(std::make_unique<VirtualReader>(p == "ours" ? QStringList{} : QStringList{p}));
            QVERIFY(emus.back()->started());
            paths << emus.back()->path();
            setTerminalLike(paths.back());
        }
        usePorts(paths);
        std::vector<PortLook> before;
        for (const QString &path : paths)
            before.push_back(lookAt(path));

        // The library's own descriptors: none more once a connect has been
        // made (the two it keeps to watch the nodes it looked at, and the
        // trace's file, are there from then on).
        const auto ownDescriptors = [] {
            return QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
        };
        qsizetype settled = -1;
        long total = 0, failed = 0;
        for (long n = 1;; ++n) {
            int32_t port = -1;
            long count = 0;
            const int32_t handle = counted(n, count, [&] { return auto_open(&port); });
            if (count < n) {  // this one made no n'th allocation: every one has had its turn
                QVERIFY2(handle > 0, qPrintable(QString::number(handle)));
                QCOMPARE(closecomm(handle), RFDLL_OK);
                total = count;
                break;
            }
            QVERIFY2(handle > 0 || handle == RFDLL_E_INTERNAL,
                     qPrintable(QStringLiteral("allocation %1: %2").arg(n).arg(handle)));
            failed += handle == RFDLL_E_INTERNAL;
            if (handle > 0)
                QCOMPARE(closecomm(handle), RFDLL_OK);
            if (settled < 0 && handle > 0)
                settled = ownDescriptors();
            QVERIFY2(
                settled < 0 || ownDescriptors() <= settled,
                qPrintable(QStringLiteral("allocation %1 of the connect: a descriptor of the library's left").arg(n)));
            for (qsizetype i = 0; i < paths.size(); ++i) {
                const QString at = QStringLiteral("allocation %1 of the connect, %2").arg(n).arg(paths[i]);
                QVERIFY2(descriptorsOn(paths[i]) == 0, qPrintable(at + ": a descriptor left"));
                const PortLook after = lookAt(paths[i]);
                QVERIFY2(!after.locked, qPrintable(at + ": locked"));
                QVERIFY2(!after.exclusive, qPrintable(at + ": exclusive"));
                QVERIFY2(sameSettings(after.settings, before[std::size_t(i)].settings),
                         qPrintable(at + ": settings not given back"));
            }
        }
        QVERIFY(total > 0);
        QVERIFY(failed > 0);
        qInfo("%ld allocations, %ld of them failed the connect", total, failed);
    }
};

QTEST_GUILESS_MAIN(AllocFail)
#include "test_allocfail.moc"
