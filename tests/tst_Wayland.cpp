// The window on Qt's Wayland platform, as on a Wayland desktop without
// XWayland: run by run-under-weston.sh under a headless Weston. The window
// comes up (the compositor shows it), connects to the simulated device over
// loopback and shows what the device answers.
#include "support/Simulator.h"
#include "support/WindowHarness.h"

class tst_Wayland : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void windowComesUpAndConnects();
};

void tst_Wayland::initTestCase()
{
    // Run outside the wrapper, Qt would pick another platform and the test
    // would prove nothing.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
}

void tst_Wayland::windowComesUpAndConnects()
{
    Simulator sim;
    QVERIFY(sim.start());
    WindowHarness h;
    QVERIFY(QTest::qWaitForWindowExposed(&h.w()));
    QCOMPARE(h.w().size(), QSize(459, 271));
    // Wayland places windows itself: the position the window asks for is
    // not applied, and a client cannot learn where it was put.
    qInfo("window position as the client sees it: %d,%d (asked for 257,242)", h.w().pos().x(), h.w().pos().y());

    QVERIFY(h.connectToDevice(sim.port()));
    QCOMPARE(h.status(), QStringLiteral("Connected to 127.0.0.1"));
    QVERIFY(!sim.ask("input 1 1", "state: ").isEmpty());
    QTest::mouseClick(h.w().bt_inputsread, Qt::LeftButton);
    QTRY_VERIFY(ticked(h.w().cb_input1));
    QVERIFY(!ticked(h.w().cb_input0));

    QTest::mouseClick(h.w().bt_disconnect, Qt::LeftButton);
    QTRY_COMPARE(h.status(), QStringLiteral("No Connection"));
    SIM_FINISHES(sim);
}

QTEST_MAIN(tst_Wayland)
#include "tst_Wayland.moc"
