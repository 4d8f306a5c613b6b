// A device that goes silent without closing (power cut, cable pulled), made
// by dropping its packets with nftables inside a network namespace of this
// test's own, and a device that is merely slow behind a lossy link. Each
// function runs in a namespace of its own (see tests/CMakeLists.txt).

#include "support/Simulator.h"
#include "support/WindowHarness.h"

#include <QElapsedTimer>
#include <QStandardPaths>

namespace {

// Runs one nft command; false when it failed.
bool nft(const QString& command)
{
    QProcess p;
    p.start("nft", {command});
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool ownNamespaceWithNft()
{
    return qEnvironmentVariable("ZARVO_OWN_NETNS") == "1" && !QStandardPaths::findExecutable("nft").isEmpty()
        && nft("add table inet silence") && nft("add chain inet silence out { type filter hook output priority 0; }");
}

// Waits for the window to show the timeout; returns how long it took in ms,
// or -1 when it did not come within `bound` ms.
qint64 msUntilTimedOut(WindowHarness& h, int bound)
{
    QElapsedTimer clock;
    clock.start();
    if (!QTest::qWaitFor([&] { return h.status() == "Error 110 - No Connection"; }, bound)) return -1;
    return clock.elapsed();
}

} // namespace

class tst_Silence : public QObject {
    Q_OBJECT
private slots:
    void init();
    void silentWhilePolling();
    void silentWhileIdle();
    void connectNeverAnswered();
    void slowDeviceOnALossyLinkStays();
};

void tst_Silence::init()
{
    if (!ownNamespaceWithNft()) QSKIP("needs a network namespace of its own and nft");
}

void tst_Silence::silentWhilePolling()
{
    Simulator sim;
    QVERIFY(sim.start());
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToDevice(sim.port()));
    QVERIFY(!sim.ask("counter 0 7", "state: ").isEmpty());
    QTest::mouseClick(w.cb_counter_polling, Qt::LeftButton);
    QTRY_COMPARE(w.ed_counter0->text(), QString("7"));

    QVERIFY(nft(QString("add rule inet silence out tcp sport %1 drop").arg(sim.port())));
    const qint64 ms = msUntilTimedOut(h, 15000);
    QVERIFY2(ms >= 0, qPrintable(h.status()));
    qInfo("polling at 250 ms: the silence was shown after %lld ms", ms);
    QVERIFY(!w.gb_io->isEnabled() && w.bt_connect->isEnabled());
    QVERIFY(h.reports.empty());
}

void tst_Silence::silentWhileIdle()
{
    Simulator sim;
    QVERIFY(sim.start());
    WindowHarness h;
    QVERIFY(h.connectToDevice(sim.port()));
    QVERIFY(nft(QString("add rule inet silence out tcp sport %1 drop").arg(sim.port())));
    const qint64 ms = msUntilTimedOut(h, 30000);
    QVERIFY2(ms >= 0, qPrintable(h.status()));
    qInfo("connected and idle: the silence was shown after %lld ms", ms);
    QVERIFY(h.reports.empty());
}

void tst_Silence::connectNeverAnswered()
{
    Simulator sim;
    QVERIFY(sim.start());
    QVERIFY(nft(QString("add rule inet silence out tcp dport %1 drop").arg(sim.port())));
    WindowHarness h;
    h.typeAndConnect("127.0.0.1", QString::number(sim.port()));
    QTest::qWait(1000);
    QCOMPARE(h.status(), QString("No Connection")); // unchanged while the attempt waits
    const qint64 ms = msUntilTimedOut(h, 24000);
    QVERIFY2(ms >= 0, qPrintable(h.status()));
    qInfo("connect never answered: given up after %lld ms", ms + 1000);
    QVERIFY(h.w().bt_connect->isEnabled() && !h.w().bt_disconnect->isEnabled());
    QVERIFY(h.reports.empty());
}

void tst_Silence::slowDeviceOnALossyLinkStays()
{
    // Answers 2 s late, and one packet in twenty is lost either way: longer
    // than the timeouts' probes take, but never gone.
    Simulator sim;
    QVERIFY(sim.start({"--delay", "2000"}));
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToDevice(sim.port()));
    QVERIFY(nft("add rule inet silence out numgen random mod 100 < 5 drop"));
    QVERIFY(!sim.ask("counter 0 7", "state: ").isEmpty());
    QTest::mouseClick(w.cb_counter_polling, Qt::LeftButton);
    QTest::qWait(25000);
    QVERIFY2(w.ClientSocket1->active(), qPrintable(h.status() + '\n' + sim.output().right(1500)));
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
    QCOMPARE(w.ed_counter0->text(), QString("7"));
    // Idle as well, beyond the keepalive's first probes.
    QTest::mouseClick(w.cb_counter_polling, Qt::LeftButton);
    QTest::qWait(20000);
    QVERIFY2(w.ClientSocket1->active(), qPrintable(h.status() + '\n' + sim.output().right(1500)));
    QVERIFY(h.reports.empty());
}

QTEST_MAIN(tst_Silence)
#include "tst_Silence.moc"
