// The real window against the simulated device, run as a separate process.

#include "support/Simulator.h"
#include "support/WindowHarness.h"

class tst_EndToEnd : public QObject {
    Q_OBJECT
private slots:
    void outputsFollowTheDevice();
    void countersReadAndClear();
    void inputsFollowWhilePolling();
    void wrongPasswordChangesNothing();
};

void tst_EndToEnd::outputsFollowTheDevice()
{
    Simulator sim("pw&=1");
    QVERIFY(sim.start());
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QTest::keyClicks(w.ed_password, "pw&=1");
    QVERIFY(h.connectToDevice(sim.port()));

    QTest::mouseClick(w.cb_output1, Qt::LeftButton); // ticks at once: the click toggles it
    QVERIFY(sim.waitFor("request: GET /outputaccess1?PW=***&State=ON&"));
    QCOMPARE(sim.state(), QByteArray("state: outputs=2 inputs=0 counter0=0 counter1=0"));

    // The space bar switches too.
    w.cb_output1->setFocus();
    QTest::keyClick(w.cb_output1, Qt::Key_Space);
    QVERIFY(sim.waitFor("request: GET /outputaccess1?PW=***&State=OFF&"));
    QCOMPARE(sim.state(), QByteArray("state: outputs=0 inputs=0 counter0=0 counter1=0"));
    // An output reply sets both boxes from the device's answer.
    w.cb_output1->showChecked(true); // a state the device does not have
    QTest::mouseClick(w.cb_output0, Qt::LeftButton);
    QVERIFY(sim.waitFor("request: GET /outputaccess0?PW=***&State=ON&"));
    QTRY_VERIFY(ticked(w.cb_output0) && !ticked(w.cb_output1));
    QCOMPARE(sim.state(), QByteArray("state: outputs=1 inputs=0 counter0=0 counter1=0"));

    // A right click repeats the shown state.
    QTest::mouseClick(w.cb_output0, Qt::RightButton);
    QVERIFY(sim.waitFor("request: GET /outputaccess0?PW=***&State=ON&", 2));
    QTRY_VERIFY(ticked(w.cb_output0)); // unknown until the device answers the switch
    QVERIFY(h.reports.empty());
}

void tst_EndToEnd::countersReadAndClear()
{
    Simulator sim;
    QVERIFY(sim.start());
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToDevice(sim.port()));
    QVERIFY(!sim.ask("counter 0 5", "state: ").isEmpty());
    QVERIFY(!sim.ask("counter 1 4294967295", "state: ").isEmpty());

    QTest::mouseClick(w.bt_counterread0, Qt::LeftButton);
    QTRY_COMPARE(w.ed_counter0->text(), QString("5"));
    QCOMPARE(w.ed_counter1->text(), QString("0"));
    QTest::mouseClick(w.bt_counterread1, Qt::LeftButton);
    QTRY_COMPARE(w.ed_counter1->text(), QString("4294967295"));

    QTest::mouseClick(w.bt_counterclear1, Qt::LeftButton);
    QTRY_COMPARE(w.ed_counter1->text(), QString("0"));
    QCOMPARE(w.ed_counter0->text(), QString("5"));

    QVERIFY(!sim.ask("counter 1 9", "state: ").isEmpty());
    QTest::mouseClick(w.bt_counterreadall, Qt::LeftButton);
    QTRY_COMPARE(w.ed_counter1->text(), QString("9"));
    QCOMPARE(w.ed_counter0->text(), QString("5"));

    QTest::mouseClick(w.bt_counterclear0, Qt::LeftButton);
    QTRY_COMPARE(w.ed_counter0->text(), QString("0"));
    QVERIFY(!sim.ask("counter 0 3", "state: ").isEmpty());
    QTest::mouseClick(w.bt_counterclearall, Qt::LeftButton);
    QVERIFY(sim.waitFor("request: GET /counterclear?PW=***&"));
    QTRY_COMPARE(w.ed_counter1->text(), QString("0"));
    QCOMPARE(w.ed_counter0->text(), QString("0"));
    QCOMPARE(sim.state(), QByteArray("state: outputs=0 inputs=0 counter0=0 counter1=0"));
    QVERIFY(h.reports.empty());
}

void tst_EndToEnd::inputsFollowWhilePolling()
{
    Simulator sim;
    QVERIFY(sim.start({"--toggle-inputs", "40"}));
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToDevice(sim.port()));
    h.typeInterval("10");
    QTest::mouseClick(w.cb_input_polling, Qt::LeftButton);
    QTest::mouseClick(w.cb_counter_polling, Qt::LeftButton);
    // Every combination of the two inputs shows up, and the counters rise.
    QSet<int> seen;
    QVERIFY(QTest::qWaitFor(
        [&] {
            seen << (ticked(w.cb_input0) ? 1 : 0) + (ticked(w.cb_input1) ? 2 : 0);
            return seen.size() == 4 && w.ed_counter1->text().toInt() >= 2;
        },
        10000));
    QVERIFY(w.ed_counter0->text().toInt() >= 2);
    // Three replies a tick arrive together and are all applied.
    QVERIFY(h.reports.empty());
}

void tst_EndToEnd::wrongPasswordChangesNothing()
{
    Simulator sim("right");
    QVERIFY(sim.start());
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QTest::keyClicks(w.ed_password, "wrong");
    QVERIFY(h.connectToDevice(sim.port()));
    QTest::mouseClick(w.cb_output0, Qt::LeftButton); // shows ticked: the click toggles it
    QVERIFY(sim.waitFor("rejected: wrong password: GET /outputaccess0?PW=***&State=ON&"));
    QTest::mouseClick(w.bt_counterreadall, Qt::LeftButton);
    QVERIFY(sim.waitFor("rejected: wrong password: GET /counter?PW=***&"));
    // The device answers nothing and stays connected; with the right password it answers.
    QCOMPARE(sim.state(), QByteArray("state: outputs=0 inputs=0 counter0=0 counter1=0"));
    QVERIFY(w.ClientSocket1->active());
    w.ed_password->clear();
    QTest::keyClicks(w.ed_password, "right");
    QTest::mouseClick(w.bt_outputsread, Qt::LeftButton);
    QTRY_VERIFY(!ticked(w.cb_output0));
    QVERIFY(!sim.output().contains("PW=wrong")); // neither password is ever printed
    SIM_FINISHES(sim);
}

QTEST_MAIN(tst_EndToEnd)
#include "tst_EndToEnd.moc"
