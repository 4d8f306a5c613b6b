// A device and an operator that misbehave: the window keeps running, shows
// the true state of the connection and only states the device sent, opens
// one error box at a time, and connects again afterwards.

#include "support/Loopback.h"
#include "support/Simulator.h"
#include "support/WindowHarness.h"

#include <QRegularExpression>
#include <QTemporaryFile>

#include <unistd.h>

namespace {

// The buttons, the group and the status line agree with the socket. A
// device that floods replies of the kinds asked is said to do so.
QString inconsistency(WindowHarness& h, bool repliesUnasked = false)
{
    Tzarvo_ascii_client& w = h.w();
    const bool open = w.ClientSocket1->active();
    const QString status = h.status();
    const bool statusOk = open
        ? status == "Connected to 127.0.0.1" || status == "Connected to 127.0.0.1 - no answer"
            || (repliesUnasked
                && QRegularExpression("^Connected to 127\\.0\\.0\\.1 - sends (output|input|counter) replies nobody "
                                      "asked for$")
                       .match(status)
                       .hasMatch())
        : status == "No Connection" || (status.startsWith("Error ") && status.endsWith(" - No Connection"));
    if (!statusOk) return "status " + status;
    if (w.bt_connect->isEnabled() == open || w.bt_disconnect->isEnabled() != open || w.gb_io->isEnabled() != open)
        return QString("buttons or group do not follow the connection (open: %1)").arg(open);
    return {};
}

} // namespace

class tst_Faults : public QObject {
    Q_OBJECT
private slots:
    void misbehavingDevice_data();
    void misbehavingDevice();
    void badPort_data();
    void badPort();
    void badInterval_data();
    void badInterval();
    void badAddress_data();
    void badAddress();
    void passwordStaysOnTheWire();
    void unreadableFloodLeavesDisconnectReachable();
    void unreadableRepliesCountedBetweenBoxes();
    void silentDeviceIsShown();
};

void tst_Faults::misbehavingDevice_data()
{
    QTest::addColumn<QStringList>("flags");
    // "open"; "closed" (by the device: a client that sends on meanwhile may
    // see the reset its peer answers with, so an error text is true too);
    // "error" (a reset)
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("onlyDeviceStates"); // false where the device sends random bytes
    QTest::addColumn<bool>("reportsAllowed");
    QTest::newRow("split replies") << QStringList{"--split", "5"} << "open" << true << false;
    QTest::newRow("split replies, CR LF")
        << QStringList{"--split", "5", "--terminator", "crlf"} << "open" << true << false;
    QTest::newRow("replies together, NUL") << QStringList{"--batch", "3"} << "open" << true << false;
    QTest::newRow("replies together, LF")
        << QStringList{"--batch", "3", "--terminator", "lf"} << "open" << true << false;
    QTest::newRow("replies together, CR LF")
        << QStringList{"--batch", "2", "--terminator", "crlf"} << "open" << true << false;
    QTest::newRow("slow device") << QStringList{"--delay", "20"} << "open" << true << false;
    QTest::newRow("closes mid-polling") << QStringList{"--close-after", "40"} << "closed" << true << false;
    QTest::newRow("resets mid-polling") << QStringList{"--reset-after", "40"} << "error" << true << false;
    QTest::newRow("flood") << QStringList{"--flood"} << "open" << true << false;
    QTest::newRow("garbage") << QStringList{"--garbage"} << "open" << false << true;
    QTest::newRow("never answers") << QStringList{"--silent"} << "open" << true << false;
}

void tst_Faults::misbehavingDevice()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, ending);
    QFETCH(bool, onlyDeviceStates);
    QFETCH(bool, reportsAllowed);
    Simulator sim;
    QVERIFY(sim.start(flags));
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();

    // A box that stays open a while, as an operator's would: ticks and
    // replies go on in its event loop, and no second box may open inside it.
    int depth = 0, deepest = 0;
    h.onReport = [&] {
        deepest = std::max(deepest, ++depth);
        QEventLoop box;
        QTimer::singleShot(20, &box, &QEventLoop::quit);
        box.exec();
        --depth;
    };
    // The device's outputs and inputs stay 0 and its counters too: a tick or
    // a counter text other than "0" is a state it never sent (unknown, a
    // partial box or an empty field, is what the window shows before).
    QStringList unsent;
    for (QCheckBox* box : std::initializer_list<QCheckBox*>{w.cb_output0, w.cb_output1, w.cb_input0, w.cb_input1})
        connect(box, &QCheckBox::stateChanged, this, [&unsent, box](int state) {
            if (state == Qt::Checked) unsent << box->objectName();
        });
    for (QLineEdit* field : {w.ed_counter0, w.ed_counter1})
        connect(field, &QLineEdit::textChanged, this, [&unsent, field](const QString& t) {
            if (t != "0" && !t.isEmpty()) unsent << field->objectName() + "=" + t;
        });

    QVERIFY(h.connectToDevice(sim.port()));
    h.typeInterval("1");
    for (QCheckBox* box : {w.cb_output_polling, w.cb_input_polling, w.cb_counter_polling})
        QTest::mouseClick(box, Qt::LeftButton);
    // Poll until the device has taken 60 requests or the connection is gone.
    QVERIFY(QTest::qWaitFor([&] { return !w.ClientSocket1->active() || field(sim.stats(), "requests") >= 60; }, 20000));
    const bool floods = flags.contains("--flood");
    // Random bytes now and then make a readable reply (an "o", a ";", a digit
    // and a NUL), which the device did send unasked: saying so is right too.
    const bool mayReplyUnasked = floods || flags.contains("--garbage");
    QVERIFY2(inconsistency(h, mayReplyUnasked).isEmpty(), qPrintable(inconsistency(h, mayReplyUnasked)));
    if (floods) QVERIFY2(h.status().contains("replies nobody asked for"), qPrintable(h.status()));

    if (ending == "open") {
        QVERIFY(w.ClientSocket1->active());
        QTest::mouseClick(w.bt_disconnect, Qt::LeftButton);
        QCOMPARE(h.status(), QString("No Connection"));
    } else {
        QTRY_VERIFY(!w.ClientSocket1->active());
        if (ending == "error") QVERIFY2(h.status().startsWith("Error "), qPrintable(h.status()));
    }
    QVERIFY2(inconsistency(h).isEmpty(), qPrintable(inconsistency(h)));
    QCOMPARE(deepest, h.reports.empty() ? 0 : 1);
    if (!reportsAllowed && !h.reports.empty()) QFAIL(qPrintable("unexpected report: " + h.reports.front().text));
    for (const Report& r : h.reports) QVERIFY2(r.text.contains("is not a valid integer value"), qPrintable(r.text));
    if (onlyDeviceStates) QVERIFY2(unsent.isEmpty(), qPrintable(unsent.join(", ")));

    // A well-behaved device is reached again.
    w.ed_interval->setText("0"); // the group is disabled now: no typing
    Simulator good;
    QVERIFY(good.start());
    QVERIFY(!good.ask("counter 0 7", "state: ").isEmpty());
    QVERIFY(h.connectToDevice(good.port()));
    QTest::mouseClick(w.bt_counterread0, Qt::LeftButton);
    QTRY_COMPARE(w.ed_counter0->text(), QString("7"));
    QVERIFY2(inconsistency(h).isEmpty(), qPrintable(inconsistency(h)));
}

void tst_Faults::badPort_data()
{
    // %1 is the port of a listening socket in decimal, %2 in hexadecimal.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("report"); // empty: the text is taken and the attempt made
    QTest::newRow("empty") << ""
                           << "'' is not a valid integer value.";
    QTest::newRow("letters") << "port"
                             << "'port' is not a valid integer value.";
    QTest::newRow("zero") << "0"
                          << "'0' is not a valid port (1 to 65535)";
    QTest::newRow("65536") << "65536"
                           << "'65536' is not a valid port (1 to 65535)";
    QTest::newRow("-1") << "-1"
                        << "'-1' is not a valid port (1 to 65535)";
    QTest::newRow("space before") << " %1"
                                  << "";
    QTest::newRow("space after") << "%1 "
                                 << "'%1 ' is not a valid integer value.";
    QTest::newRow("hex") << "$%2"
                         << "";
    QTest::newRow("NUL ends the text") << QString("%1") + QChar(0) + "9"
                                       << "";
    // What was typed or pasted is quoted escaped, as a device's bytes are.
    QTest::newRow("escape sequence") << "8\\x1b[2J"
                                     << "'8\\x1b[2J' is not a valid integer value.";
    QTest::newRow("a letter beyond ASCII") << "8\\xe9"
                                           << "'8\\xe9' is not a valid integer value.";
    QTest::newRow("a tab after") << "$10000\\t"
                                 << "'$10000\\x09' is not a valid integer value.";
}

void tst_Faults::badPort()
{
    QFETCH(QString, port);
    QFETCH(QString, report);
    WindowHarness h;
    const quint16 listening = h.listen();
    const QString text = QString(port)
                             .replace("%1", QString::number(listening))
                             .replace("%2", QString::number(listening, 16))
                             .replace("\\x1b", QChar(0x1b))
                             .replace("\\xe9", QChar(0xe9))
                             .replace("\\t", QChar('\t'));
    h.w().ed_ip->setText("127.0.0.1");
    h.w().ed_port->setText(text);
    QTest::mouseClick(h.w().bt_connect, Qt::LeftButton);
    if (report.isEmpty()) {
        QVERIFY(h.reports.empty());
        QTRY_VERIFY(h.w().ClientSocket1->active());
        QTRY_VERIFY(h.server.hasPendingConnections());
        QTcpSocket* peer = h.server.nextPendingConnection();
        QVERIFY(!peer->waitForReadyRead(100)); // connecting sends nothing
    } else {
        QCOMPARE(h.reports.size(), 1u);
        QCOMPARE(h.reports[0].text, QString(report).replace("%1", QString::number(listening)));
        QCOMPARE(h.reports[0].title, QString("tst_Faults"));
        QTest::qWait(200); // no attempt may follow
        QVERIFY(!h.server.hasPendingConnections());
        QVERIFY(!h.w().ClientSocket1->active());
        QCOMPARE(h.status(), QString("No Connection"));
    }
}

void tst_Faults::badInterval_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("report");
    QTest::addColumn<qlonglong>("interval"); // the timer's interval afterwards
    QTest::newRow("empty") << ""
                           << "'' is not a valid integer value." << 250LL;
    QTest::newRow("letters") << "fast"
                             << "'fast' is not a valid integer value." << 250LL;
    QTest::newRow("zero") << "0"
                          << "" << 0LL;
    QTest::newRow("-1") << "-1"
                        << "" << 4294967295LL;
    QTest::newRow("beyond int32") << "4294967295"
                                  << "'4294967295' is not a valid integer value." << 250LL;
    QTest::newRow("hex") << "$FA"
                         << "" << 250LL;
    QTest::newRow("hex 1000") << "0x3E8"
                              << "" << 1000LL;
}

void tst_Faults::badInterval()
{
    QFETCH(QString, text);
    QFETCH(QString, report);
    QFETCH(qlonglong, interval);
    WindowHarness h;
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    h.w().ed_interval->setText(text); // one change, as a paste would make
    QCOMPARE(h.reports.size(), report.isEmpty() ? 0u : 1u);
    if (!report.isEmpty()) QCOMPARE(h.reports[0].text, report);
    QCOMPARE(qlonglong(h.w().timer_polling->interval()), interval);
    // Nothing went out: the first bytes on the wire are those of this click.
    QTest::mouseClick(h.w().bt_inputsread, Qt::LeftButton);
    QCOMPARE(WindowHarness::receive(peer, 15), QByteArray("GET /input?PW=&"));
}

void tst_Faults::badAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("named"); // how the report names it
    QTest::newRow("spaces") << "   "
                            << "'   '";
    QTest::newRow("unknown name") << "no-such-device.invalid"
                                  << "'no-such-device.invalid'";
    QTest::newRow("part over 255") << "192.0.2.300"
                                   << "'192.0.2.300'";
    QTest::newRow("trailing dot and junk") << "127.0.0.1;"
                                           << "'127.0.0.1;'";
    QTest::newRow("a blank before") << " 127.0.0.1"
                                    << "' 127.0.0.1'";
    QTest::newRow("a tab after") << QString("127.0.0.1\t") << "'127.0.0.1\\x09'";
    QTest::newRow("an escape sequence") << QString("dev\x1b[2Jice") << "'dev\\x1b[2Jice'";
}

void tst_Faults::badAddress()
{
    // Any of these may be looked up as a name, which can send a query off the
    // machine; this runs only in a network namespace of its own.
    if (qEnvironmentVariable("ZARVO_OWN_NETNS") != "1") QSKIP("needs a network namespace of its own");
    QFETCH(QString, address);
    WindowHarness h;
    // After a failed attempt: the report still comes after the status has
    // changed to "No Connection", and the error text is gone.
    h.typeAndConnect("127.0.0.1", QString::number(freePort()));
    QTRY_COMPARE(h.status(), QString("Error 111 - No Connection"));
    h.listen();
    h.w().ed_ip->setText(address);
    h.w().ed_port->setText(QString::number(h.server.serverPort()));
    QTest::mouseClick(h.w().bt_connect, Qt::LeftButton);
    QCOMPARE(h.reports.size(), 0u); // never inside the click
    QTRY_COMPARE(h.reports.size(), 1u);
    QVERIFY2(h.reports[0].text.contains("on API 'getaddrinfo'"), qPrintable(h.reports[0].text));
    QFETCH(QString, named);
    QVERIFY2(h.reports[0].text.endsWith(", for the address " + named), qPrintable(h.reports[0].text));
    QCOMPARE(h.reports[0].statusWhenShown, QString("No Connection"));
    QVERIFY(!h.server.hasPendingConnections());
    QVERIFY2(inconsistency(h).isEmpty(), qPrintable(inconsistency(h)));
}

// A device that sends an unreadable reply every 20 ms, from the moment the
// window's three reads of the connect are in.
struct GarbageDevice {
    explicit GarbageDevice(WindowHarness& h)
        : peer(h.connectToServer())
    {
        QObject::connect(&every20ms, &QTimer::timeout, [this] {
            peer->write(QByteArray("o;z\0", 4));
            ++sent;
        });
        every20ms.start(20);
    }
    QTcpSocket* peer;
    QTimer every20ms;
    int sent = 0;
};

// A box takes the keyboard and the mouse while it is open: were the next
// one up at once, the operator could never reach Disconnect. Each round:
// a flood, the first box is confirmed after 100 ms, and 150 ms later the
// operator clicks Disconnect.
void tst_Faults::unreadableFloodLeavesDisconnectReachable()
{
    WindowHarness h;
    // The box stays open 100 ms, its event loop running, as an operator's.
    h.onReport = [] {
        QEventLoop box;
        QTimer::singleShot(100, &box, &QEventLoop::quit);
        box.exec();
    };
    for (int round = 0; round < 10; ++round) {
        const std::size_t before = h.reports.size();
        GarbageDevice device(h);
        QVERIFY(device.peer);
        QTRY_COMPARE(h.reports.size(), before + 1);
        // Delivered through the event loop, as the operator's click is: it
        // comes only once no box has the event loop.
        QTimer::singleShot(150, h.w().bt_disconnect, [&] { QTest::mouseClick(h.w().bt_disconnect, Qt::LeftButton); });
        QTRY_COMPARE(h.status(), QString("No Connection"));
        QCOMPARE(h.reports.size(), before + 1);
        QVERIFY(device.sent > 10);
    }
}

// Between two boxes 10 s apart the unreadable replies are counted, and the
// count is told in the next box; a new connection starts afresh.
void tst_Faults::unreadableRepliesCountedBetweenBoxes()
{
    WindowHarness h;
    GarbageDevice device(h);
    QVERIFY(device.peer);
    QTRY_COMPARE(h.reports.size(), 1u);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(QTest::qWaitFor([&] { return h.reports.size() == 2; }, 12000));
    QVERIFY2(clock.elapsed() >= 9900, qPrintable(QString::number(clock.elapsed())));
    const QRegularExpression told(
        "^'z' is not a valid integer value\\.\n\n\u2026 and (\\d+) more unreadable replies\\.$");
    const QRegularExpressionMatch match = told.match(h.reports[1].text);
    QVERIFY2(match.hasMatch(), qPrintable(h.reports[1].text));
    // At 20 ms for 10 s: about 500, all but the two shown.
    QVERIFY2(match.captured(1).toInt() > 300 && match.captured(1).toInt() < device.sent - 1,
        qPrintable(match.captured(1) + " of " + QString::number(device.sent)));
    QCOMPARE(h.reports[0].text, QString("'z' is not a valid integer value."));

    QTest::mouseClick(h.w().bt_disconnect, Qt::LeftButton);
    GarbageDevice next(h);
    QVERIFY(next.peer);
    QTRY_COMPARE(h.reports.size(), 3u);
    QCOMPARE(h.reports[2].text, QString("'z' is not a valid integer value."));
}

void tst_Faults::passwordStaysOnTheWire()
{
    const QByteArray password = "Pa55&w=rd";
    Simulator sim(password);
    QVERIFY(sim.start({"--reset-after", "12"}));

    // Everything this process writes to stdout and stderr goes to a file meanwhile.
    QTemporaryFile capture;
    QVERIFY(capture.open());
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    dup2(capture.handle(), 1);
    dup2(capture.handle(), 2);

    QStringList shown;
    {
        WindowHarness h;
        Tzarvo_ascii_client& w = h.w();
        QTest::keyClicks(w.ed_password, QString::fromLatin1(password));
        QVERIFY(h.connectToDevice(sim.port()));
        shown << w.windowTitle() << h.status() << w.ed_password->displayText();
        QTest::mouseClick(w.cb_output0, Qt::LeftButton);
        QTest::mouseClick(w.bt_counterreadall, Qt::LeftButton);
        w.ed_interval->setText("x"); // a report, to see its texts
        h.typeInterval("1");
        w.cb_input_polling->setChecked(true);
        QTRY_VERIFY(!w.ClientSocket1->active()); // the device resets after 12 requests
        shown << h.status() << w.windowTitle();
        for (const Report& r : h.reports) shown << r.title << r.text;
        QVERIFY(!h.reports.empty());
    }

    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    capture.seek(0);
    const QByteArray printed = capture.readAll();
    QVERIFY(!printed.contains(password));
    for (const QString& text : shown) QVERIFY2(!text.contains(QString::fromLatin1(password)), qPrintable(text));
    QVERIFY(sim.output().contains("request: GET /outputaccess0?PW=***&State=ON&"));
    QVERIFY(!sim.output().contains(password));
}

// A device whose TCP is alive but that answers nothing: the status says so
// within seconds, while polling, and the values keep their last state.
void tst_Faults::silentDeviceIsShown()
{
    Simulator sim;
    QVERIFY(sim.start({"--silent"}));
    WindowHarness h;
    QVERIFY(h.connectToDevice(sim.port()));
    QTest::mouseClick(h.w().cb_input_polling, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(), QString("Connected to 127.0.0.1 - no answer"), 4000);
    QVERIFY(h.w().ClientSocket1->active());
    QCOMPARE(h.w().cb_input0->checkState(), Qt::PartiallyChecked);
    QVERIFY(h.reports.empty());
}

QTEST_MAIN(tst_Faults)
#include "tst_Faults.moc"
