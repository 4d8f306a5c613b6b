/*
 * Drives the client window over a loopback connection and compares the exact bytes that reach the
 * device's end with those a click, a key, a reply or a timer tick should cause. A WindowHarness of
 * its own gives each test a fresh window, so no state passes from one to the next. Silence is
 * proved by order: a request with a known line is sent last, and whatever the earlier step had
 * sent would stand in front of it. The interval field takes typing only while connected, so those
 * tests connect first.
 */
#include "support/FakeDevice.h"
#include "support/WindowHarness.h"

#include <sys/socket.h>
#include <QAccessible>

// Qt Test runs these slots in the order they stand here. A slot whose name ends in _data fills the
// table, and the slot named before the suffix runs once for each row.
class tst_Commands : public QObject {
    Q_OBJECT
private slots:
    void outputBoxes_data();
    void outputBoxes();
    void repliesSendNothing();
    void buttons_data();
    void buttons();
    void passwordReadAtEachSend();
    void pollingSendsTickedGroupsInOrder();
    void pollingStopsWhenDeviceFailsMidTick();
    void pollingNeedsConnection();
    void intervalFollowsTyping();
    void intervalZeroStopsAndRestarts();
    void intervalRejectedKeepsOld();
    void intervalNegativeIsPracticallyStopped();
};

// Six ways times three starting states give 18 rows, and the buttons that hold a state add six.
// From a ticked box 0 a left click expects State=OFF, the opposite, while a middle click expects
// State=ON, the state shown.
void tst_Commands::outputBoxes_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("before"); // what the box shows
    QTest::addColumn<QString>("way");
    QTest::addColumn<QByteArray>("line"); // empty: nothing is sent
    const int unknown = Qt::PartiallyChecked, on = Qt::Checked, off = Qt::Unchecked;
    // The password in these lines has to be the "pw" that outputBoxes types into the window.
    const QByteArray on0("GET /outputaccess0?PW=pw&State=ON&"), off0("GET /outputaccess0?PW=pw&State=OFF&");
    const QByteArray on1("GET /outputaccess1?PW=pw&State=ON&"), off1("GET /outputaccess1?PW=pw&State=OFF&");
    // Every way to switch asks the same: from unknown, on; otherwise the
    // opposite of what the box shows. Right and middle ask to hold it.
    struct Way {
        const char* name;
        int channel;
    };
    for (const Way& way : {Way{"left", 0}, Way{"space", 1}, Way{"assistive", 0}, Way{"left", 1}, Way{"assistive", 1},
             Way{"assistive press", 0}}) {
        // `to` switches on and is expected from unknown and from clear; `from` switches off and is
        // expected only from ticked.
        const QByteArray& to = way.channel == 0 ? on0 : on1;
        const QByteArray& from = way.channel == 0 ? off0 : off1;
        QTest::addRow("%s on unknown %d", way.name, way.channel) << way.channel << unknown << way.name << to;
        QTest::addRow("%s on ticked %d", way.name, way.channel) << way.channel << on << way.name << from;
        QTest::addRow("%s on clear %d", way.name, way.channel) << way.channel << off << way.name << to;
    }
    QTest::newRow("right on clear 0") << 0 << off << "right" << off0;
    QTest::newRow("middle on ticked 0") << 0 << on << "middle" << on0;
    QTest::newRow("right on ticked 1") << 1 << on << "right" << on1;
    QTest::newRow("middle on clear 1") << 1 << off << "middle" << off1;
    // An unknown state gives nothing to hold, so no line may go out. The empty array is how
    // outputBoxes learns that.
    QTest::newRow("right on unknown 0") << 0 << unknown << "right" << QByteArray();
    QTest::newRow("middle on unknown 1") << 1 << unknown << "middle" << QByteArray();
}

// A switch line goes out once, whichever way the operator switches; from
// then until the device's output answer both boxes show unknown, never the
// clicked state.
void tst_Commands::outputBoxes()
{
    QFETCH(int, channel);
    QFETCH(int, before);
    QFETCH(QString, way);
    QFETCH(QByteArray, line);
    WindowHarness h;
    QTest::keyClicks(h.w().ed_password, "pw");
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    MouseUpCheckBox* box = channel == 0 ? h.w().cb_output0 : h.w().cb_output1;
    MouseUpCheckBox* other = channel == 0 ? h.w().cb_output1 : h.w().cb_output0;
    // 3 ticks both outputs and 0 clears both, so the two boxes start alike whichever channel is
    // tested. For an unknown start no reply is sent at all.
    const QByteArray answer
        = before == Qt::PartiallyChecked ? QByteArray() : QByteArray(before == Qt::Checked ? "o;3" : "o;0", 3);
    if (!answer.isEmpty()) {
        peer->write(answer + '\0');
        QTRY_COMPARE(int(box->checkState()), before);
    }
    // Connected only after the setup reply has been shown, so the list holds nothing but the
    // changes that the switching causes.
    QList<int> shown;
    for (QCheckBox* b : {box, other})
        connect(b, &QCheckBox::stateChanged, this, [&shown](int state) { shown << state; });
    if (way.startsWith("assistive")) {
        // A screen reader's toggle, or the press that Qt's own check box
        // offers beside it.
        const QString action = way == "assistive" ? QAccessibleActionInterface::toggleAction()
                                                  : QAccessibleActionInterface::pressAction();
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(box);
        QVERIFY(access && access->actionInterface());
        QVERIFY(access->actionInterface()->actionNames().contains(action));
        // Read before the action, because the action changes it: a screen reader must hear "mixed"
        // for unknown and only for that.
        QCOMPARE(access->state().checkStateMixed, before == Qt::PartiallyChecked);
        access->actionInterface()->doAction(action);
    } else if (way == "space") {
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
    } else {
        const auto button = way == "left" ? Qt::LeftButton : way == "right" ? Qt::RightButton : Qt::MiddleButton;
        QTest::mouseClick(box, button);
    }
    // In the present rows both branches give unknown, since the rows with an empty line also start
    // from unknown.
    const int after = line.isEmpty() ? before : int(Qt::PartiallyChecked);
    QCOMPARE(int(box->checkState()), after);
    QCOMPARE(int(other->checkState()), after); // one output reply answers both
    // A box that showed the clicked state for a moment and then went to unknown would pass the two
    // checks above, but not this one.
    for (int state : std::as_const(shown)) QCOMPARE(state, int(Qt::PartiallyChecked));
    // The switch line, then the line of this click and nothing between.
    QTest::mouseClick(h.w().bt_outputsread, Qt::LeftButton);
    // The read request with "pw" is 18 bytes long. Where `line` is empty, those 18 bytes must be
    // the first to arrive.
    QCOMPARE(WindowHarness::receive(peer, line.size() + 18), line + "GET /output?PW=pw&");
}

// The two replies go out in separate play() calls, so each is checked before the next one replaces
// it: output;2 ticks only output 1, output;1 only output 0.
void tst_Commands::repliesSendNothing()
{
    // A tick set by a reply never echoes back as a request: the first bytes
    // after the replies are those of the click.
    FakeDevice device(FakeDevice::connectReads()
        + QByteArrayList{"S: output;2\\0", "P", "S: output;1\\0", "P", "C: GET /output?PW=&"});
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY(device.play());
    QTRY_VERIFY(ticked(w.cb_output1));
    QVERIFY(!ticked(w.cb_output0));
    QVERIFY(device.play());
    QTRY_VERIFY(ticked(w.cb_output0));
    QVERIFY(!ticked(w.cb_output1));
    QTest::mouseClick(w.bt_outputsread, Qt::LeftButton);
    QVERIFY2(device.play(), device.mismatch().constData());
}

void tst_Commands::buttons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("line");
    // A blank, both separators of the request and a Latin-1 byte above ASCII: all of them go out
    // as typed, with no percent encoding. buttons() types the same text.
    const QByteArray pw = " a&b=c \xe9";
    QTest::newRow("outputs read") << "bt_outputsread"
                                  << "GET /output?PW=" + pw + "&";
    QTest::newRow("inputs read") << "bt_inputsread"
                                 << "GET /input?PW=" + pw + "&";
    QTest::newRow("counter 0 read") << "bt_counterread0"
                                    << "GET /counter0?PW=" + pw + "&";
    QTest::newRow("counter 1 read") << "bt_counterread1"
                                    << "GET /counter1?PW=" + pw + "&";
    QTest::newRow("counter 0 clear") << "bt_counterclear0"
                                     << "GET /counterclear0?PW=" + pw + "&";
    QTest::newRow("counter 1 clear") << "bt_counterclear1"
                                     << "GET /counterclear1?PW=" + pw + "&";
    QTest::newRow("both read") << "bt_counterreadall"
                               << "GET /counter?PW=" + pw + "&";
    QTest::newRow("both clear") << "bt_counterclearall"
                                << "GET /counterclear?PW=" + pw + "&";
}

void tst_Commands::buttons()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, line);
    WindowHarness h;
    typeText(h.w().ed_password, QString::fromLatin1(" a&b=c \xe9"));
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    // A value that no request could produce by itself: a clear button that emptied the field
    // without waiting for the reply would lose the 7.
    h.w().ed_counter1->showText("7");
    auto* b = h.w().findChild<QPushButton*>(button);
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
    QTest::mouseClick(b, Qt::LeftButton); // every click sends, answered or not
    QCOMPARE(WindowHarness::receive(peer, 2 * line.size()), line + line);
    QCOMPARE(h.w().ed_counter1->text(), QString("7")); // only a reply changes the fields
}

// The password is taken from the field at each click, so a change needs no new connection. The
// expected lines grow from 15 bytes with no password to 18 with "new" and 19 with "new?".
void tst_Commands::passwordReadAtEachSend()
{
    WindowHarness h;
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    QTest::mouseClick(h.w().bt_inputsread, Qt::LeftButton);
    QCOMPARE(WindowHarness::receive(peer, 15), QByteArray("GET /input?PW=&"));
    QVERIFY(h.w().ed_password->isEnabled());
    QTest::keyClicks(h.w().ed_password, "new");
    QTest::mouseClick(h.w().bt_inputsread, Qt::LeftButton);
    QCOMPARE(WindowHarness::receive(peer, 18), QByteArray("GET /input?PW=new&"));
    // Outside Latin-1 a character goes out as "?".
    typeText(h.w().ed_password, QString::fromUtf8("\u20ac"));
    QTest::mouseClick(h.w().bt_inputsread, Qt::LeftButton);
    QCOMPARE(WindowHarness::receive(peer, 19), QByteArray("GET /input?PW=new?&"));
}

void tst_Commands::pollingSendsTickedGroupsInOrder()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QTest::keyClicks(w.ed_password, "k");
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    // An interval of 0 stops the timer while the groups are being ticked. Otherwise a tick could
    // fall between two clicks and send only some of them.
    h.typeInterval("0");
    QTest::mouseClick(w.cb_output_polling, Qt::LeftButton);
    QTest::mouseClick(w.cb_input_polling, Qt::LeftButton);
    QTest::mouseClick(w.cb_counter_polling, Qt::LeftButton);
    // The order within a tick is fixed: outputs, inputs, counters. Three whole ticks in a row also
    // show that one is not mixed with the next.
    const QByteArray tick = "GET /output?PW=k&GET /input?PW=k&GET /counter?PW=k&";
    h.typeInterval("20");
    const QByteArray got = WindowHarness::receive(peer, 3 * tick.size());
    QVERIFY(got.size() >= 3 * tick.size());
    QCOMPARE(got.left(3 * tick.size()), tick + tick + tick);

    // Only the ticked groups: stop, drain up to a marker line, start again.
    h.typeInterval("0");
    // A second click takes the tick away, so only the inputs stay polled.
    QTest::mouseClick(w.cb_output_polling, Qt::LeftButton);
    QTest::mouseClick(w.cb_counter_polling, Qt::LeftButton);
    // The clear request is the marker: once the stream ends with it, no line of an earlier tick is
    // left to be taken for a later one.
    QTest::mouseClick(w.bt_counterclear1, Qt::LeftButton);
    QByteArray drained = got;
    QVERIFY(QTest::qWaitFor([&] { return (drained += peer->readAll()).endsWith("GET /counterclear1?PW=k&"); }, 5000));
    h.typeInterval("20");
    // One line is 16 bytes and three are 48; 45 bytes reach into the third and so show that it
    // asks for the inputs too.
    const QByteArray inputsOnly = WindowHarness::receive(peer, 45);
    QVERIFY(inputsOnly.size() >= 45);
    QCOMPARE(inputsOnly.left(45), QByteArray("GET /input?PW=k&").repeated(3).left(45));
}

void tst_Commands::pollingStopsWhenDeviceFailsMidTick()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    h.typeInterval("0");
    w.cb_output_polling->setChecked(true);
    w.cb_input_polling->setChecked(true);
    w.cb_counter_polling->setChecked(true);
    int errors = 0;
    QObject::connect(w.ClientSocket1, &ClientSocket::error, [&] { ++errors; });
    // Lingering for zero seconds makes the abort send a reset. After an ordinary close the
    // client's first send would still succeed.
    const linger hard{1, 0};
    ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    peer->abort();
    // The tick comes before the client has seen the reset: its first send
    // fails, and the two steps after it find the connection closed.
    emit w.timer_polling->timeout();
    // The first failed send closes the connection, so the other two groups neither send nor report
    // an error of their own.
    QCOMPARE(errors, 1);
    QVERIFY(!w.ClientSocket1->active());
    QVERIFY2(h.status().startsWith("Error ") && h.status().endsWith(" - No Connection"), qPrintable(h.status()));
    QVERIFY(h.reports.empty());
}

void tst_Commands::pollingNeedsConnection()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    w.cb_output_polling->setChecked(true);
    w.ed_interval->setText("5"); // the group is disabled: no typing
    // Not connected, a tick would send nothing: the timer does not even wake.
    QSignalSpy ticks(w.timer_polling, &Timer::timeout);
    QTest::qWait(50);
    QCOMPARE(ticks.size(), 0);
    QVERIFY(h.reports.empty());
    // The tick and the interval set beforehand take effect with the connection, without any
    // further action.
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    QCOMPARE(WindowHarness::receive(peer, 16).left(16), QByteArray("GET /output?PW=&"));
}

void tst_Commands::intervalFollowsTyping()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToServer()); // the field is typed into while connected
    QList<std::uint32_t> seen;
    // Slots run in the order they were connected, so this one reads the interval after the window
    // has taken the new text. Four entries for "1000" also show that no empty text came in
    // between.
    QObject::connect(w.ed_interval, &QLineEdit::textChanged, [&] { seen << w.timer_polling->interval(); });
    h.typeInterval("1000");
    QCOMPARE(seen, (QList<std::uint32_t>{1, 10, 100, 1000}));
    QVERIFY(w.timer_polling->isRunning());
    QVERIFY(h.reports.empty());
}

void tst_Commands::intervalZeroStopsAndRestarts()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToServer()); // the field is typed into while connected
    QTest::mouseClick(w.cb_input_polling, Qt::LeftButton);
    h.typeInterval("0");
    QVERIFY(!w.timer_polling->isRunning());
    QTest::keyClick(w.ed_interval, Qt::Key_Backspace);
    QCOMPARE(h.reports.size(), 1u); // the empty text on the way
    // The empty text left the timer stopped, so it is this digit that has to start it again, not
    // only change its interval.
    QTest::keyClicks(w.ed_interval, "7");
    QCOMPARE(w.timer_polling->interval(), 7u);
    QVERIFY(w.timer_polling->isRunning());
    QSignalSpy ticks(w.timer_polling, &Timer::timeout);
    QVERIFY(ticks.wait(5000));
}

void tst_Commands::intervalRejectedKeepsOld()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToServer()); // the field is typed into while connected
    w.ed_interval->selectAll();
    QTest::keyClick(w.ed_interval, Qt::Key_Backspace);
    QCOMPARE(h.reports.size(), 1u);
    QCOMPARE(h.reports[0].text, QString("'' is not a valid integer value."));
    // 250 is what the window starts with; rejected text changes neither the interval nor whether
    // the timer runs.
    QCOMPARE(w.timer_polling->interval(), 250u);
    QTest::keyClicks(w.ed_interval, "x");
    QCOMPARE(h.reports.size(), 2u);
    QCOMPARE(h.reports[1].text, QString("'x' is not a valid integer value."));
    QCOMPARE(w.timer_polling->interval(), 250u);
    QVERIFY(w.timer_polling->isRunning());
}

// -1 wraps to the largest unsigned 32-bit number, which as milliseconds is about 49 days between
// ticks. The second half shows the "$" notation for hexadecimal: $FA is 15 * 16 + 10 = 250.
void tst_Commands::intervalNegativeIsPracticallyStopped()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToServer()); // the field is typed into while connected
    h.typeInterval("-1");
    QCOMPARE(w.timer_polling->interval(), 4294967295u);
    h.typeInterval("$FA");
    QCOMPARE(w.timer_polling->interval(), 250u);
}

// The window and its widgets need a GUI application object, which this main creates.
QTEST_MAIN(tst_Commands)
#include "tst_Commands.moc"
