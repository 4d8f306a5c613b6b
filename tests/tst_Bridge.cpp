// zarvo-bridge against real parts: a Mosquitto broker started by the test on
// a free loopback port with its own config file, mosquitto_sub and
// mosquitto_pub as independent clients, the simulated device, and small
// scripted listeners for faults. Each function runs as a CTest entry of its
// own (see tests/CMakeLists.txt), so that the slow ones run side by side.

#include "support/Bridge.h"
#include "support/FakeDevice.h"
#include "support/Mqtt.h"
#include "support/Rounds.h"
#include "support/Simulator.h"

#include "../tools/zarvo-bridge/DeviceHash.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QUdpSocket>

#include <csignal>
#include <sys/resource.h>
#include <memory>

using Mqtt::Broker;
using Mqtt::Subscriber;

namespace {

using Rounds::nextRounds;
using Rounds::oneMoreRound;
using Rounds::recipe;
using Rounds::roundsTaken;
using Rounds::waitMs;

// The whole command goes to nft as one argument, so the braces and semicolons in it need no
// quoting. True means that nft exited with 0.
bool nft(const QString& command)
{
    return Mqtt::run("nft", {command}) == 0;
}

// More than a check: it also creates the table and the chain that silentDevice() adds its drop
// rules to. The environment variable is tested first, and && stops there if it is not set, so that
// the packet filter of a namespace shared with other programs is left alone. The chain has no
// rules and no policy of its own yet, so packets pass until a rule is added.
bool ownNamespaceWithNft()
{
    return qEnvironmentVariable("ZARVO_OWN_NETNS") == "1" && !QStandardPaths::findExecutable("nft").isEmpty()
        && nft("add table inet silence") && nft("add chain inet silence out { type filter hook output priority 0; }");
}

// The whole /proc/PID/cmdline, NULs as blanks.
QByteArray commandLine(qint64 pid)
{
    // If the process is gone, the result is empty. A check that something is absent from it would
    // then pass, so a caller has to look first for something that must be there, such as
    // "--config".
    QFile f(QString("/proc/%1/cmdline").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll().replace('\0', ' ') : QByteArray();
}

} // namespace

class tst_Bridge : public QObject {
    Q_OBJECT
private slots:
    void init();
    void stateAfterStartAndChanges();
    void setSwitchesByReadBack();
    void publishesOnlyTheReadBack();
    void switchAnsweredAtTheCloseNotPublished();
    void refusedWhileOffline();
    void wrongPasswordChangesNothing();
    void retainedCommandsIgnored();
    void deviceKilledAndRestarted();
    void silentDevice();
    void brokerKilledAndRestarted();
    void outageKeepsEachDeviceApart();
    void republishOfAFleetInSlices();
    void brokerLostMidBurstIsOneLine();
    void brokerPasswordAndSecrets();
    void tlsWithCaMadeByTheTest();
    void sighupAddsAndRemoves();
    void removedDeviceOfflineFirst();
    void twoBridgesShareOneBroker();
    void siteBrokerBridgedToCentral();
    void checkConfigTable();
    void checkConfigWarnsAboutReadableSecrets();
    void commandLineRepeats_data();
    void commandLineRepeats();
    void discoveryMessages_data();
    void discoveryMessages();
    void discoveryFormsReplaceEachOther();
    void fleetOfSimulatedDevices();
    void descriptorLimitsRaisedAndTold();
    void slowDeviceOnline_data();
    void slowDeviceOnline();
    void repliesWithoutEndStayOffline();
    void fallingBehindSaysWhy();
    void brokerNameServerSilent();
    void dualStackDeviceName();
    void refusedLoginBacksOff();
    void discoveryIdsDoNotCollide();
    void floodingDeviceDropped();
    void floodOfTheAskedKindAmongAHundred();
    void logRateLimit();
    void statsTopics();
    void closedStandardDescriptors_data();
    void closedStandardDescriptors();
    void roundsKeepTheirPlaces();
    void setDuringABurstOfRounds();

private:
    // A pointer, since init() puts a new directory in its place for each test function and each
    // data row. Replacing it destroys the one before, which removes that directory and its files
    // unless auto-removal was turned off.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString dir() const { return m_dir->path(); }
};

// Qt Test calls this before every test function and every data row. A QSKIP in here skips the
// function that was about to run, so the tests below need not check for the broker and its clients
// themselves.
void tst_Bridge::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    if (!QFile::exists(MOSQUITTO_PATH)) QSKIP("needs mosquitto (scripts/install-deps.sh all)");
    if (QStandardPaths::findExecutable("mosquitto_sub").isEmpty()) QSKIP("needs mosquitto-clients");
    // Set after the skips, so that a skipped function has its empty directory removed even if the
    // variable asks to keep directories.
    m_dir->setAutoRemove(!qEnvironmentVariableIsSet("ZARVO_KEEP_TEST_DIR"));
}

// Follows the values all the way: preset at the simulator, read by the bridge, stored by the
// broker as retained messages, then changed, and at last marked offline by an orderly stop. Two
// subscribers are used because one that is already connected cannot show what the broker has
// stored for later ones.
void tst_Bridge::stateAfterStartAndChanges()
{
    Simulator sim("s3cret");
    QVERIFY(sim.start());
    // The values are set before the bridge starts, so they are what its first round reads. Waiting
    // for the "state: " reply makes sure that the simulator has carried the command out.
    QVERIFY(!sim.ask("counter 0 41", "state: ").isEmpty());
    QVERIFY(!sim.ask("input 1 1", "state: ").isEmpty());
    Broker broker(dir());
    QVERIFY(broker.start());
    QVERIFY(Mqtt::writeFile(dir() + "/d1.pw", "s3cret\n"));
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port(), "d1.pw")));
    QVERIFY(bridge.waitForLog("device d1 (127.0.0.1:" + QByteArray::number(sim.port()) + "): online"));
    QVERIFY(bridge.waitForLog(": connected"));
    // Published before the subscriber comes: the first round answered and a second begun.
    QVERIFY(nextRounds(sim, 2));

    // A subscriber that comes later gets all of it, retained.
    Subscriber sub(broker.port(), "zarvo/#");
    QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "OFF"));
    QVERIFY(sub.waitFor("zarvo/d1/output/1", "OFF"));
    QVERIFY(sub.waitFor("zarvo/d1/input/0", "OFF"));
    QVERIFY(sub.waitFor("zarvo/d1/input/1", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/counter/0", "41"));
    QVERIFY(sub.waitFor("zarvo/d1/counter/1", "1")); // the input's rising edge counted
    // This has to come before any change at the device: by MQTT's rules a message passed on live
    // to an existing subscription has its retain flag cleared, unless the subscription asks
    // otherwise. A set flag therefore shows that the value was stored before this subscriber came.
    for (const auto& m : sub.messages()) QVERIFY2(m.retained, m.topic.constData());

    // A change at the device reaches its topic within a round or two.
    QElapsedTimer clock;
    clock.start();
    // One command changes two topics: the rising edge at input 0 also moves counter 0 on from 41
    // to 42.
    QVERIFY(!sim.ask("input 0 1", "state: ").isEmpty());
    QVERIFY(sub.waitFor("zarvo/d1/input/0", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/counter/0", "42"));
    qInfo("a change at the device reached its topic after %lld ms (interval 200 ms)", clock.elapsed());
    // On change only: the unchanged values were not sent again.
    QVERIFY(oneMoreRound(sim));
    // The single message is the one delivered on subscribing. Both topics belong to values that
    // the change above did not touch.
    QCOMPARE(sub.count("zarvo/d1/output/0"), 1);
    QCOMPARE(sub.count("zarvo/d1/input/1"), 1);

    // SIGTERM: the device and the bridge offline, retained, and exit 0.
    QByteArray why;
    QVERIFY2(bridge.terminate(&why), why.constData());
    // A new subscriber that comes after the bridge has exited gets what the broker has stored, so
    // it sees the state that the bridge left behind.
    Subscriber after(broker.port(), "zarvo/#");
    QVERIFY(after.waitFor("zarvo/bridge/status", "offline"));
    QVERIFY(after.waitFor("zarvo/d1/availability", "offline"));
    QVERIFY(after.waitFor("zarvo/d1/counter/0", "42")); // the last answered values stay
    // Checked after the end of the bridge, so that the lines it logs while stopping are covered
    // too.
    QVERIFY(!bridge.log().contains("s3cret"));
    QVERIFY2(sim.finish(&why), why.constData());
}

// Sends commands over MQTT and checks each at both ends: on the state topic, which shows what the
// bridge read back, and in the simulator's own state. The refused commands come in between, while
// an output is on, so that an unwanted change would show.
void tst_Bridge::setSwitchesByReadBack()
{
    Simulator sim;
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    // Polled once a second only, so that the time logged below can be compared with the interval:
    // a time well under 1000 ms means that the read-back did not wait for the next regular round.
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port(), {}, 1000)));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/output/1", "OFF"));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "on")); // any case
    QVERIFY(sub.waitFor("zarvo/d1/output/1", "ON", 2000));
    qInfo("/set to the read-back on its topic: %lld ms (interval 1000 ms)", clock.elapsed());
    // The outputs are a bit mask in which output n has the value 1 << n. Output 1 alone is 2; with
    // output 0 on as well it is 3, and once output 1 is off again, 1 is left.
    QCOMPARE(field(sim.state(), "outputs"), 2);
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "ON", 2000));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "Off"));
    QVERIFY(sub.waitFor("zarvo/d1/output/1", "OFF", 2000));
    QCOMPARE(field(sim.state(), "outputs"), 1);

    // Anything else is refused with one log line, and changes nothing.
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "toggle"));
    QVERIFY(bridge.waitForLog("refused: zarvo/d1/output/0/set: the payload must be ON or OFF, not 'toggle'"));
    // The device exists and is online, but it has no output 7. This refusal is about the topic,
    // the one before it about the payload.
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/7/set", "ON"));
    QVERIFY(bridge.waitForLog("refused: zarvo/d1/output/7/set: not a command topic"));
    // Still output 0 alone: neither "toggle" nor the command for output 7 has changed anything.
    // Both log lines have been seen by now, so both commands are dealt with.
    QCOMPARE(field(sim.state(), "outputs"), 1);

    // The clears, confirmed by reading the counters back.
    QVERIFY(!sim.ask("counter 0 5", "state: ").isEmpty());
    QVERIFY(!sim.ask("counter 1 6", "state: ").isEmpty());
    // The 6 has to be on the broker before the clear is sent. Otherwise the topic could still hold
    // the 0 from the start, and the wait for 0 below would prove nothing.
    QVERIFY(sub.waitFor("zarvo/d1/counter/1", "6", 3000));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/counter/1/clear", ""));
    QVERIFY(sub.waitFor("zarvo/d1/counter/1", "0", 2000));
    // Clearing one counter leaves the other alone: counter 0 keeps its 5 until the command that
    // clears both.
    QCOMPARE(sub.value("zarvo/d1/counter/0"), QByteArray("5"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/counters/clear", "PRESS"));
    QVERIFY(sub.waitFor("zarvo/d1/counter/0", "0", 2000));
    QCOMPARE(field(sim.state(), "counter0"), 0);
}

// The fake device lies in its answer to the switch command, claiming both outputs on. A bridge
// that published that answer, or merely took the command as done, would be caught by output 1,
// which nobody has switched.
void tst_Bridge::publishesOnlyTheReadBack()
{
    // A device whose answer to the switch says one thing and whose read-back
    // says another: only the read-back may reach the broker. Its password
    // has the request's own separators and a blank in it.
    const QByteArray password = "s3&cr= t";
    // Declared before the device, because the device's answer function holds a reference to it;
    // locals are destroyed in reverse order, so it outlives the device.
    unsigned outputs = 0;
    FakeDevice device(FakeDevice::answering(
        [&](const QByteArray& line) -> QByteArray {
            // The answer function handles the switch first and keeps the real state in bit 0 of
            // outputs. The later read of "/output" reports that state: after State=ON it says 1,
            // while the switch itself was answered with 3.
            if (line.startsWith("GET /outputaccess0?")) {
                if (line.contains("State=ON")) outputs |= 1;
                return "output;3"; // not what it now holds
            }
            if (line.startsWith("GET /output?")) return "output;" + QByteArray::number(outputs);
            if (line.startsWith("GET /input?")) return "input;0";
            if (line.startsWith("GET /counter?")) return "counter;0;0";
            return {};
        },
        password));
    Broker broker(dir());
    QVERIFY(broker.start());
    QVERIFY(Mqtt::writeFile(dir() + "/d1.pw", password));
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", device.port(), "d1.pw", 1000)));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "ON", 2000));
    QVERIFY(oneMoreRound(device));
    // Bit 1 of the false answer 3 would have made this ON. The count of 1 also excludes a brief ON
    // that was corrected by the read-back.
    QCOMPARE(sub.value("zarvo/d1/output/1"), QByteArray("OFF"));
    QCOMPARE(sub.count("zarvo/d1/output/1"), 1);
    // The switch line went out, then the read.
    const QByteArrayList lines = device.requests();
    // The whole request has to match, with the password exactly as it stands in the file: its '&',
    // '=' and blank are sent as they are, not percent-encoded.
    const qsizetype at = lines.indexOf("GET /outputaccess0?PW=" + password + "&State=ON&");
    QVERIFY2(at >= 0, lines.join('|').constData());
    // Guards the index below: if the switch was the last request taken, there is no next one to
    // compare.
    QVERIFY(at + 1 < lines.size());
    // The read-back is the very next request on the device, with nothing from a regular round in
    // between.
    QCOMPARE(lines[at + 1], "GET /output?PW=" + password + "&");
}

// A device that answers a switch with its own terminator and closes 50 ms
// later: the answer is taken at the close, but a switch's own answer is not
// the state, and no read-back can follow it, so nothing of it reaches the
// broker; the bridge goes offline for the close, not for a read-back sent
// after it.
void tst_Bridge::switchAnsweredAtTheCloseNotPublished()
{
    const QByteArray nul(1, '\0');
    FakeDevice::Options o;
    o.answer = [nul](const QByteArray& line) {
        using Pieces = QList<FakeDevice::Piece>;
        if (line.startsWith("GET /outputaccess0?")) return Pieces{{0, "output;3#"}, {50, {}, true}};
        if (line.startsWith("GET /output?")) return Pieces{{0, "output;0" + nul}};
        if (line.startsWith("GET /input?")) return Pieces{{0, "input;0" + nul}};
        if (line.startsWith("GET /counter?")) return Pieces{{0, "counter;0;0" + nul}};
        return Pieces{};
    };
    FakeDevice device(std::move(o));
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", device.port(), {}, 200)));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON"));
    QVERIFY2(bridge.waitForLog("device d1 (127.0.0.1:" + QByteArray::number(device.port())
                 + "): offline: connection closed by the device"),
        bridge.log().constData());
    // A round more, on the next connection: whatever it made of the switch
    // is out by then.
    QVERIFY(oneMoreRound(device));
    QVERIFY(!bridge.log().contains("offline: connection lost"));
    for (const auto& m : sub.messages())
        if (m.topic == "zarvo/d1/output/0" || m.topic == "zarvo/d1/output/1")
            QVERIFY2(m.payload == "OFF", m.topic + " " + m.payload);
    QCOMPARE(sub.value("zarvo/d1/output/0"), QByteArray("OFF"));
}

// A command for a device that is offline is refused at once and not kept for later. An output that
// switched minutes after the command, when the device came back, would surprise whoever sent it.
void tst_Bridge::refusedWhileOffline()
{
    // Nothing listens on this port at first, so the attempts to connect are refused. The simulator
    // is started on the same port further down, which stands for the device being switched on.
    const quint16 port = freePort();
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", port)));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "offline"));
    QVERIFY(bridge.waitForLog("device d1 (127.0.0.1:" + QByteArray::number(port) + "): offline: no connection: "));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON"));
    QVERIFY(bridge.waitForLog("refused: zarvo/d1/output/0/set: the device is offline"));

    // When the device comes, the command is not carried out after all.
    Simulator sim;
    QVERIFY(sim.start({"--port", QString::number(port)}));
    // Longer than the usual wait, since the bridge finds the device only at its next attempt, and
    // there is a pause between attempts.
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online", 15000));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "OFF"));
    // A command kept in a queue would go out around the time the device comes online. After a
    // whole round more it would have reached the outputs.
    QVERIFY(oneMoreRound(sim));
    QCOMPARE(field(sim.state(), "outputs"), 0);
    // The reason was logged once, however many attempts failed.
    QCOMPARE(bridge.log().count("offline: no connection"), 1);
}

void tst_Bridge::wrongPasswordChangesNothing()
{
    Simulator sim("right");
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    QVERIFY(Mqtt::writeFile(dir() + "/wrong.pw", "Bad-Pa55"));
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port(), "wrong.pw")));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "offline"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON"));
    QVERIFY(bridge.waitForLog("refused: zarvo/d1/output/0/set: the device is offline"));
    // Two timeouts in a row, one log line.
    QVERIFY(bridge.waitForLog(
        "offline: no answer about the outputs within 3 s (a device does not answer a wrong password)", 1, 8000));
    // The second attempt has timed out too once a third one comes.
    QVERIFY(QTest::qWaitFor([&] { return sim.output().count("connected: ") >= 3; }, 12000));
    QCOMPARE(bridge.log().count("offline: no answer about"), 1);
    QCOMPARE(field(sim.state(), "outputs"), 0);
    QVERIFY(!sub.has("zarvo/d1/output/0"));
    QVERIFY(!bridge.log().contains("Bad-Pa55"));
}

// A retained command would be delivered again at each new subscription, so an old ON could switch
// an output whenever the bridge reconnects. Both ways in are tried: a message stored before the
// bridge subscribes, and one sent with the retain flag while it is subscribed.
void tst_Bridge::retainedCommandsIgnored()
{
    Simulator sim;
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    // A retained ON left on the broker before the bridge starts...
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON", true));
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port())));
    QVERIFY(bridge.waitForLog("ignored: retained message on zarvo/d1/output/0/set"));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    // ...and one sent while it runs (seen as retained through MQTT 5's retain-as-published).
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "ON", true));
    QVERIFY(bridge.waitForLog("ignored: retained message on zarvo/d1/output/1/set"));
    QVERIFY(oneMoreRound(sim));
    // Neither ON was carried out: with both it would be 3. The whole round before this gives a
    // command that slipped through the time to show.
    QCOMPARE(field(sim.state(), "outputs"), 0);
    QCOMPARE(sub.value("zarvo/d1/output/0"), QByteArray("OFF"));
    QCOMPARE(bridge.log().count("ignored: retained message on zarvo/d1/output/0/set"), 1);
}

// The process is killed, so the kernel closes its connection and the bridge hears of it at once.
// That differs from silentDevice(), where no sign of any kind arrives.
void tst_Bridge::deviceKilledAndRestarted()
{
    auto sim = std::make_unique<Simulator>();
    QVERIFY(sim->start());
    // Kept from the first simulator, because the second has to listen on the same port: the
    // configuration of the bridge does not change.
    const quint16 port = sim->port();
    QVERIFY(!sim->ask("counter 1 9", "state: ").isEmpty());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", port)));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/counter/1", "9"));

    sim.reset(); // killed
    QElapsedTimer clock;
    clock.start();
    // The limit is 3 s, less than the usual wait: the closed connection has to be enough, without
    // a string of timeouts.
    QVERIFY(sub.waitFor("zarvo/d1/availability", "offline", 3000));
    qInfo("a killed device was offline after %lld ms", clock.elapsed());
    QCOMPARE(sub.value("zarvo/d1/counter/1"), QByteArray("9")); // its last answered value stays

    sim = std::make_unique<Simulator>();
    QVERIFY(sim->start({"--port", QString::number(port)}));
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online", 8000));
    // The new process starts with its counters at 0, so the 9 of the old one has to be replaced,
    // although the bridge itself never restarted.
    QVERIFY(sub.waitFor("zarvo/d1/counter/1", "0")); // a new device: its own state
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON"));
    // Shows that commands reach the device over the new connection, and not just that it is read
    // again.
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "ON", 2000));
}

// The device stays alive and its connection open, but its packets are dropped in the packet
// filter. A device polled each second is noticed by its missing replies; one polled each minute
// would go unnoticed for most of that minute if the bridge relied on its requests alone.
void tst_Bridge::silentDevice()
{
    if (!ownNamespaceWithNft()) QSKIP("needs a network namespace of its own and nft");
    Simulator sim, idle;
    QVERIFY(sim.start());
    QVERIFY(idle.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    // The two devices differ in their interval, 1000 ms against 60000 ms, so that each of the two
    // ways to notice the silence is tested by one of them.
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port(), {}, 1000)
        + deviceSection("idle", idle.port(), {}, 60000)));
    // The '+' stands for exactly one topic level, so this one subscriber follows the availability
    // of both devices.
    Subscriber sub(broker.port(), "zarvo/+/availability");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/idle/availability", "online"));

    // Every packet from the device dropped: no close, no reset, nothing.
    QVERIFY(nft(QString("add rule inet silence out tcp sport %1 drop").arg(sim.port())));
    // The rules match the source port, so what the simulators send is dropped, acknowledgements
    // included, while the traffic between the bridge and the broker goes on. The offline messages
    // can therefore still reach the subscriber.
    QVERIFY(nft(QString("add rule inet silence out tcp sport %1 drop").arg(idle.port())));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(sub.waitFor("zarvo/d1/availability", "offline", 15000));
    qInfo("a silent device polled each second was offline after %lld ms", clock.elapsed());
    // Polled once a minute: the socket's keepalive finds it.
    QVERIFY(sub.waitFor("zarvo/idle/availability", "offline", 15000 - int(clock.elapsed()) + 1000));
    qInfo("a silent device polled each minute was offline after %lld ms", clock.elapsed());
    QVERIFY(clock.elapsed() <= 15000);
}

void tst_Bridge::brokerKilledAndRestarted()
{
    Simulator sim;
    QVERIFY(sim.start());
    QVERIFY(!sim.ask("counter 0 3", "state: ").isEmpty());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port())));
    {
        Subscriber sub(broker.port(), "zarvo/#");
        QVERIFY(sub.waitFor("zarvo/d1/counter/0", "3"));
    }
    broker.kill(); // SIGKILL; it keeps nothing (persistence false)
    QVERIFY(bridge.waitForLog("connection lost"));
    // While it is away the device goes on; only the latest value goes out.
    QVERIFY(!sim.ask("counter 0 4", "state: ").isEmpty());
    QVERIFY(!sim.ask("counter 0 5", "state: ").isEmpty());
    QVERIFY(nextRounds(sim, 2)); // the bridge has read 5

    QElapsedTimer clock;
    clock.start();
    QVERIFY(broker.restart());
    Subscriber sub(broker.port(), "#");
    QVERIFY(sub.waitFor("zarvo/d1/counter/0", "5", 5000));
    QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "OFF"));
    QVERIFY(QTest::qWaitFor([&] { return sub.has("homeassistant/device/zarvo_d1/config"); }, 2000));
    qInfo("everything was on the restarted broker after %lld ms", clock.elapsed());
    QCOMPARE(sub.count("zarvo/d1/counter/0"), 1);
    // Availability first, then the state.
    int availability = -1, state = -1, i = 0;
    for (const auto& m : sub.messages()) {
        if (m.topic == "zarvo/d1/availability" && availability < 0) availability = i;
        if (m.topic == "zarvo/d1/counter/0" && state < 0) state = i;
        ++i;
    }
    QVERIFY(availability >= 0 && state > availability);
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/output/1", "ON", 2000));
}

// The store after an outage: every device still bridged comes back whole
// (availability, its six values, its discovery), and one removed while the
// broker was away leaves nothing of its own, nor takes anything of the others.
void tst_Bridge::outageKeepsEachDeviceApart()
{
    Simulator sim1, sim2, sim3;
    QVERIFY(sim1.start());
    QVERIFY(sim2.start());
    QVERIFY(sim3.start());
    QVERIFY(!sim1.ask("counter 0 11", "state: ").isEmpty());
    QVERIFY(!sim2.ask("counter 1 22", "state: ").isEmpty());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    const QByteArray kept
        = brokerSection(broker.port()) + deviceSection("d1", sim1.port()) + deviceSection("d2", sim2.port());
    QVERIFY(bridge.start(kept + deviceSection("d3", sim3.port())));
    {
        Subscriber sub(broker.port(), "#");
        QVERIFY(sub.waitFor("zarvo/d3/availability", "online"));
        QVERIFY(sub.waitFor("zarvo/d2/counter/1", "22"));
    }
    broker.kill();
    QVERIFY(bridge.waitForLog("connection lost"));
    QVERIFY(!sim1.ask("counter 0 12", "state: ").isEmpty());
    QVERIFY(bridge.writeConfig(kept));
    bridge.signal(SIGHUP);
    QVERIFY(bridge.waitForLog("reload: 0 added, 1 removed, 0 changed, 2 unchanged"));
    QVERIFY(nextRounds(sim1, 2)); // the bridge has read 12

    QVERIFY(broker.restart());
    Subscriber sub(broker.port(), "#");
    const QByteArray expected[][2] = {{"d1/availability", "online"}, {"d1/output/0", "OFF"}, {"d1/output/1", "OFF"},
        {"d1/input/0", "OFF"}, {"d1/input/1", "OFF"}, {"d1/counter/0", "12"}, {"d1/counter/1", "0"},
        {"d2/availability", "online"}, {"d2/output/0", "OFF"}, {"d2/output/1", "OFF"}, {"d2/input/0", "OFF"},
        {"d2/input/1", "OFF"}, {"d2/counter/0", "0"}, {"d2/counter/1", "22"}};
    for (const auto& [topic, payload] : expected)
        QVERIFY2(sub.waitFor("zarvo/" + topic, payload, 5000), topic.constData());
    QVERIFY(QTest::qWaitFor([&] { return !sub.value("homeassistant/device/zarvo_d1/config").isEmpty(); }, 2000));
    QVERIFY(QTest::qWaitFor([&] { return !sub.value("homeassistant/device/zarvo_d2/config").isEmpty(); }, 2000));
    // What is retained now, as a new client sees it: nothing of d3.
    Subscriber fresh(broker.port(), "#");
    QVERIFY(fresh.waitFor("zarvo/d2/counter/1", "22"));
    QVERIFY(oneMoreRound(sim1));
    for (const auto& m : fresh.messages()) QVERIFY2(!m.topic.contains("d3"), m.topic.constData());
    QVERIFY(fresh.has("homeassistant/device/zarvo_d1/config"));
}

// After the broker returns, many more devices than one slice of the
// republish: every one of them whole, each one's availability before its
// values.
void tst_Bridge::republishOfAFleetInSlices()
{
    const int n = 300;
    SimFleet fleet;
    QVERIFY2(fleet.start(n), fleet.log().right(500).constData());
    Broker broker(dir());
    QVERIFY(broker.start());
    QByteArray toml = brokerSection(broker.port());
    for (int k = 0; k < n; ++k) toml += deviceSection("f" + QByteArray::number(k), fleet.port(k));
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(toml));
    QVERIFY(bridge.waitForLog("): online", n));
    broker.kill();
    QVERIFY(bridge.waitForLog("connection lost"));
    QVERIFY(broker.restart());
    Subscriber sub(broker.port(), "zarvo/#");
    static const char* const values[] = {"output/0", "output/1", "input/0", "input/1", "counter/0", "counter/1"};
    for (int k = 0; k < n; ++k) {
        const QByteArray d = "zarvo/f" + QByteArray::number(k) + "/";
        QVERIFY2(sub.waitFor(d + "availability", "online", 10000), d.constData());
        for (const char* v : values)
            QVERIFY2(QTest::qWaitFor([&] { return sub.has(d + v); }, 5000), (d + v).constData());
    }
    std::map<QByteArray, std::size_t> first;
    const auto& all = sub.messages();
    for (std::size_t i = 0; i < all.size(); ++i) first.try_emplace(all[i].topic, i);
    for (int k = 0; k < n; ++k) {
        const QByteArray d = "zarvo/f" + QByteArray::number(k) + "/";
        for (const char* v : values) QVERIFY2(first[d + "availability"] < first[d + v], (d + v).constData());
    }
}

// The broker killed while values change at every round: one line with
// the reason, not one per publish that fails meanwhile.
void tst_Bridge::brokerLostMidBurstIsOneLine()
{
    Simulator sim;
    // The simulator toggles its inputs by itself, and the bridge polls every 20 ms, so there is a
    // steady flow of publishes for the loss of the broker to break into.
    QVERIFY(sim.start({"--toggle-inputs", "10"}));
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port(), {}, 20)));
    {
        Subscriber sub(broker.port(), "zarvo/d1/#");
        QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
        // Lets the flow of publishes get going before the broker is killed.
        QVERIFY(nextRounds(sim, 20));
    }
    broker.kill();
    QVERIFY(bridge.waitForLog("connection lost"));
    // Fifty rounds at 20 ms are about a second of changes with no broker to take them. A line for
    // each failed publish would have filled the log by now.
    QVERIFY(nextRounds(sim, 50)); // and the values went on changing
    const QByteArray log = bridge.log();
    // The port is part of the prefix, so that lines about the device, which has the same address,
    // are not counted.
    const QByteArray aboutBroker = "broker 127.0.0.1:" + QByteArray::number(broker.port()) + ": ";
    QCOMPARE(log.count(aboutBroker + "connection lost: "), 1);
    QVERIFY2(log.count(aboutBroker) <= 3, log.constData()); // connected, lost, and "no connection" once
    // These texts would mean that the bridge had gone on using the connection after its loss and
    // reported each attempt by itself.
    QVERIFY2(!log.contains("cannot publish") && !log.contains("Bad file descriptor"), log.constData());
}

// Two bridges on one broker that demands a login: one has the right password and does its work,
// the other is refused. The passwords must stay out of the log in both cases, as an error message
// is a likely place for one to slip into.
void tst_Bridge::brokerPasswordAndSecrets()
{
    const QByteArray brokerPassword = "br0ker-pa55";
    const QByteArray devicePassword = "dev1ce-pa55";
    // With -b the password is taken from the command line and nothing is asked for; -c creates the
    // file.
    QVERIFY(Mqtt::run("mosquitto_passwd", {"-b", "-c", dir() + "/passwd", "zarvo", QString(brokerPassword)}) == 0);
    Broker broker(dir());
    QVERIFY(broker.start("allow_anonymous false\npassword_file " + dir().toUtf8() + "/passwd\n"));
    Simulator sim(devicePassword);
    QVERIFY(sim.start());
    // This password file ends with a newline and the next one does not. Both have to work, so the
    // line end must not become part of the password.
    QVERIFY(Mqtt::writeFile(dir() + "/broker.pw", brokerPassword + "\n"));
    QVERIFY(Mqtt::writeFile(dir() + "/device.pw", devicePassword));
    QVERIFY(Mqtt::writeFile(dir() + "/bad.pw", "not-the-password"));

    BridgeProcess refused(dir(), "refused");
    QVERIFY(refused.start(brokerSection(broker.port(), "refused", "username = \"zarvo\"\npassword_file = \"bad.pw\"\n")
        + deviceSection("d2", sim.port(), "device.pw")));
    // The refusal is awaited first, so that its log line is there when the log is searched for
    // passwords below.
    QVERIFY(refused.waitForLog("connection refused: "));

    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(
        brokerSection(broker.port(), "test-bridge", "username = \"zarvo\"\npassword_file = \"broker.pw\"\n")
        + deviceSection("d1", sim.port(), "device.pw")));
    QVERIFY(bridge.waitForLog("broker 127.0.0.1:" + QByteArray::number(broker.port()) + ": connected"));
    // The test's own clients must log in as well, because the broker takes no anonymous ones.
    Subscriber sub(broker.port(), "zarvo/d1/#", {"-u", "zarvo", "-P", QString(brokerPassword)});
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(Mqtt::publish(
        broker.port(), "zarvo/d1/output/0/set", "ON", false, {"-u", "zarvo", "-P", QString(brokerPassword)}));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "ON", 2000));

    // Neither password in any log line, nor on either command line.
    for (BridgeProcess* b : {&bridge, &refused}) {
        const QByteArray log = b->log();
        QVERIFY(!log.isEmpty());
        QVERIFY2(!log.contains(brokerPassword) && !log.contains(devicePassword) && !log.contains("not-the-password"),
            log.constData());
        const QByteArray cmdline = commandLine(b->pid());
        QVERIFY(cmdline.contains("--config"));
        QVERIFY(!cmdline.contains(brokerPassword) && !cmdline.contains(devicePassword));
    }
    QByteArray why;
    QVERIFY2(bridge.terminate(&why), why.constData());
    // Looked at once more after the stop, for the lines written since the loop.
    QVERIFY(!bridge.log().contains(brokerPassword));
}

// Sets up a small certificate authority, runs a bridge over TLS in both directions, and then tries
// three wrong settings. Each of the first two has a single thing wrong with it, so that the
// message can be tied to its cause.
void tst_Bridge::tlsWithCaMadeByTheTest()
{
    if (QStandardPaths::findExecutable("openssl").isEmpty()) QSKIP("needs openssl");
    const QString d = dir();
    // The output of openssl is shown only when a command fails; without it a failed QVERIFY would
    // not say why.
    auto ssl = [&](const QStringList& args) {
        QByteArray out;
        const int rc = Mqtt::run("openssl", args, &out);
        if (rc != 0) qWarning("openssl %s: %s", qPrintable(args.join(' ')), out.constData());
        return rc == 0;
    };
    // A CA and, signed by it, a server certificate for 127.0.0.1, one for
    // 127.0.0.2 (a broker at 127.0.0.1 with it is not the one asked for,
    // with no name service involved) and a client certificate.
    QVERIFY(ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zarvo test CA", "-keyout",
        d + "/ca.key", "-out", d + "/ca.crt"}));
    // The clients connect to an address and not to a name, and an address is matched against the
    // IP entries of the subjectAltName, so a common name alone would not do.
    QVERIFY(Mqtt::writeFile(d + "/server.ext", "subjectAltName=IP:127.0.0.1\n"));
    QVERIFY(Mqtt::writeFile(d + "/elsewhere.ext", "subjectAltName=IP:127.0.0.2\n"));
    // The order within the loop is fixed: first a key and a signing request, then the certificate
    // that the CA makes from the request.
    for (const QString name : {"server", "elsewhere", "client"}) {
        QVERIFY(ssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", d + "/" + name + ".key",
            "-out", d + "/" + name + ".csr"}));
        QStringList sign{"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
            "-CAcreateserial", "-days", "2", "-out", d + "/" + name + ".crt"};
        // The client certificate gets no address: a broker checks who signed it, not where the
        // client connects from.
        if (name != QString("client")) sign << "-extfile" << d + "/" + name + ".ext";
        QVERIFY(ssl(sign));
    }

    Broker broker(d);
    // With require_certificate the broker turns away clients that show no certificate signed by
    // the CA. The connection therefore also proves that the bridge uses its cert_file and
    // key_file.
    const QByteArray tls = "cafile " + d.toUtf8() + "/ca.crt\ncertfile " + d.toUtf8() + "/server.crt\nkeyfile "
        + d.toUtf8() + "/server.key\nrequire_certificate true\n";
    QVERIFY(broker.start({}, 0, tls));
    Simulator sim;
    QVERIFY(sim.start());
    BridgeProcess bridge(d);
    QVERIFY(bridge.start(brokerSection(broker.port(), "tls-bridge",
                             "ca_file = \"ca.crt\"\ncert_file = \"client.crt\"\nkey_file = \"client.key\"\n")
        + deviceSection("d1", sim.port())));
    QVERIFY(
        bridge.waitForLog("started: 1 device(s), broker 127.0.0.1:" + QByteArray::number(broker.port()) + " (TLS)"));
    QVERIFY2(bridge.waitForLog(": connected"), bridge.log().constData());
    // mosquitto_sub and mosquitto_pub need the same CA and client certificate, as the broker makes
    // no exception for them.
    const QStringList client{"--cafile", d + "/ca.crt", "--cert", d + "/client.crt", "--key", d + "/client.key"};
    Subscriber sub(broker.port(), "zarvo/d1/#", client);
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "ON", false, client));
    QVERIFY(sub.waitFor("zarvo/d1/output/1", "ON", 2000));

    // A CA that did not sign the broker's certificate, and a broker whose
    // certificate is for another address: each says which.
    QVERIFY(ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA", "-keyout",
        d + "/other.key", "-out", d + "/other.crt"}));
    Broker elsewhere(d, "elsewhere");
    QVERIFY(elsewhere.start({}, 0,
        "cafile " + d.toUtf8() + "/ca.crt\ncertfile " + d.toUtf8() + "/elsewhere.crt\nkeyfile " + d.toUtf8()
            + "/elsewhere.key\nrequire_certificate true\n"));
    // The first row pairs the good broker with a CA that did not sign its certificate; the second
    // pairs the right CA with the broker whose certificate names another address. Swapping the
    // ports or the files would mix the two causes.
    const struct {
        const char* name;
        quint16 port;
        QByteArray ca, says;
    } wrong[] = {
        {"wrong-ca", broker.port(), "other.crt", "TLS: certificate verification failed"},
        {"wrong-name", elsewhere.port(), "ca.crt", "TLS: host name mismatch: the certificate is not for 127.0.0.1"},
    };
    // The row's name also names the bridge's files, so each of the two has a log of its own and
    // cannot find the message of the other.
    for (const auto& w : wrong) {
        BridgeProcess b(d, w.name);
        QVERIFY(b.start(brokerSection(w.port, w.name,
                            "ca_file = \"" + w.ca + "\"\ncert_file = \"client.crt\"\nkey_file = \"client.key\"\n")
            + deviceSection("d1", sim.port())));
        QVERIFY2(b.waitForLog(w.says), b.log().constData());
    }

    // A bridge without the CA does not get through, and says so.
    BridgeProcess plain(d, "plain");
    QVERIFY(plain.start(brokerSection(broker.port(), "plain-bridge") + deviceSection("d2", sim.port())));
    // Some line about the broker has to be there before the next check: a log that is still empty
    // has no ": connected" either.
    QVERIFY(plain.waitForLog("broker 127.0.0.1:" + QByteArray::number(broker.port()) + ": "));
    QVERIFY(!plain.log().contains(": connected"));
}

void tst_Bridge::sighupAddsAndRemoves()
{
    Simulator sim1, sim2;
    QVERIFY(sim1.start());
    QVERIFY(sim2.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    const QByteArray base = brokerSection(broker.port()) + deviceSection("d1", sim1.port());
    QVERIFY(bridge.start(base));
    Subscriber sub(broker.port(), "#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    const int d1Availability = sub.count("zarvo/d1/availability");

    QVERIFY(bridge.writeConfig(base + deviceSection("d2", sim2.port())));
    bridge.signal(SIGHUP);
    QVERIFY(bridge.waitForLog("reload: 1 added, 0 removed, 0 changed, 1 unchanged"));
    QVERIFY(sub.waitFor("zarvo/d2/availability", "online"));
    QVERIFY(sub.has("homeassistant/device/zarvo_d2/config"));
    QVERIFY(!sub.value("homeassistant/device/zarvo_d2/config").isEmpty());

    // A file with errors changes nothing: a bad id, a device twice, an
    // empty file (an editor's save half done), a password file that is a
    // folder.
    const QByteArray bad[] = {base + "\n[[device]]\nid = \"d 3\"\n",
        base + deviceSection("d2", sim2.port()) + deviceSection("d3", sim2.port()), "",
        brokerSection(broker.port()) + deviceSection("d1", sim1.port(), ".")};
    for (int k = 0; k < int(std::size(bad)); ++k) {
        QVERIFY(bridge.writeConfig(bad[k]));
        bridge.signal(SIGHUP);
        QVERIFY2(
            bridge.waitForLog("has errors; going on with the configuration in use", k + 1), bridge.log().constData());
    }
    QVERIFY(!bridge.log().contains(" removed\n") && !bridge.log().contains("reload: 0 added, 2 removed"));
    QCOMPARE(sub.value("zarvo/d2/availability"), QByteArray("online"));

    QVERIFY(bridge.writeConfig(base));
    bridge.signal(SIGHUP);
    QVERIFY(bridge.waitForLog("reload: 0 added, 1 removed, 0 changed, 1 unchanged"));
    // Its discovery and its retained topics are removed (empty retained payloads).
    QVERIFY(sub.waitFor("homeassistant/device/zarvo_d2/config", ""));
    QVERIFY(sub.waitFor("zarvo/d2/availability", ""));
    Subscriber fresh(broker.port(), "#");
    QVERIFY(fresh.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(oneMoreRound(sim1));
    for (const auto& m : fresh.messages()) QVERIFY2(!m.topic.contains("d2"), m.topic.constData());
    // d1 kept its one connection all along.
    QCOMPARE(sim1.output().count("connected: "), 1);
    QCOMPARE(sub.count("zarvo/d1/availability"), d1Availability);
}

// A client that keeps the last value it saw and skips empty ones (an
// exporter's cache, a dashboard) must see a removed device go offline, not
// keep it online for ever: `offline` comes first, then the topics go.
void tst_Bridge::removedDeviceOfflineFirst()
{
    Simulator sim1, sim2;
    QVERIFY(sim1.start());
    QVERIFY(sim2.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    const QByteArray base = brokerSection(broker.port()) + deviceSection("d1", sim1.port());
    QVERIFY(bridge.start(base + deviceSection("d2", sim2.port())));
    Subscriber sub(broker.port(), "#");
    QVERIFY(sub.waitFor("zarvo/d2/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/d2/counter/1", "0"));
    const std::size_t before = sub.messages().size();

    QVERIFY(bridge.writeConfig(base));
    bridge.signal(SIGHUP);
    QVERIFY(bridge.waitForLog("reload: 0 added, 1 removed, 0 changed, 1 unchanged"));
    QVERIFY(sub.waitFor("zarvo/d2/availability", ""));
    QVERIFY(sub.waitFor("zarvo/d2/counter/1", ""));
    // In the order they came: the last non-empty availability is offline,
    // and it came before any of the device's topics was cleared.
    QByteArray lastSeen;
    qsizetype offlineAt = -1, firstCleared = -1;
    const auto& all = sub.messages();
    for (qsizetype k = qsizetype(before); k < qsizetype(all.size()); ++k) {
        const auto& m = all[std::size_t(k)];
        if (!m.topic.contains("d2")) continue;
        if (m.topic == "zarvo/d2/availability" && !m.payload.isEmpty()) {
            lastSeen = m.payload;
            if (m.payload == "offline") offlineAt = k;
        }
        if (m.payload.isEmpty() && firstCleared < 0) firstCleared = k;
    }
    QCOMPARE(lastSeen, QByteArray("offline"));
    QVERIFY2(offlineAt >= 0 && offlineAt < firstCleared,
        qPrintable(QString("offline at %1, first clear at %2").arg(offlineAt).arg(firstCleared)));
    QVERIFY(sub.waitFor("homeassistant/device/zarvo_d2/config", ""));
    // Nothing of it is left retained.
    Subscriber fresh(broker.port(), "#");
    QVERIFY(fresh.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(oneMoreRound(sim1));
    for (const auto& m : fresh.messages()) QVERIFY2(!m.topic.contains("d2"), m.topic.constData());
}

// Checks that two bridges on one broker keep apart: a command reaches the device of one and not
// the other, and the end of one leaves the status of the other as it is. The distinct bases do
// this, since every topic used here begins with one.
void tst_Bridge::twoBridgesShareOneBroker()
{
    Simulator simA, simB;
    QVERIFY(simA.start());
    QVERIFY(simB.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    // Each bridge with its own base, so that each has its own status topic
    // (and last will), and its own devices.
    BridgeProcess a(dir(), "a"), b(dir(), "b");
    QVERIFY(a.start(brokerSection(broker.port(), "bridge-a") + "[topics]\nbase = \"zarvo/hall-a\"\n"
        + deviceSection("a1", simA.port())));
    QVERIFY(b.start(brokerSection(broker.port(), "bridge-b") + "[topics]\nbase = \"zarvo/hall-b\"\n"
        + deviceSection("b1", simB.port())));
    Subscriber sub(broker.port(), "zarvo/#");
    QVERIFY(sub.waitFor("zarvo/hall-a/a1/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/hall-b/b1/availability", "online"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/hall-b/b1/output/0/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/hall-b/b1/output/0", "ON", 2000));
    // The command named output 0 of b1. The other simulator has an output of the same number and
    // has to stay off.
    QCOMPARE(field(simB.state(), "outputs"), 1);
    QCOMPARE(field(simA.state(), "outputs"), 0);
    // One bridge killed: its last will, and only its.
    a.process().kill();
    QVERIFY(sub.waitFor("zarvo/hall-a/bridge/status", "offline", 15000));
    QCOMPARE(sub.value("zarvo/hall-b/bridge/status"), QByteArray("online"));
}

// The bridge knows only the site broker, and the test talks only to the central one. Each state
// message thus crosses the link between the brokers upwards and the command crosses it downwards,
// through the very settings that the documentation gives.
void tst_Bridge::siteBrokerBridgedToCentral()
{
    Broker central(dir(), "central");
    QVERIFY(central.start());
    Broker site(dir(), "site");
    QByteArray link = recipe("site-mosquitto.conf");
    // replace() does nothing when its text is not found, and the site broker would then look for a
    // host that does not exist. This check says at once that the page has changed.
    QVERIFY(link.contains("address central.example.net:1883\n"));
    link.replace("central.example.net:1883", "127.0.0.1:" + QByteArray::number(central.port()));
    QVERIFY(site.start(link));
    Simulator sim;
    QVERIFY(sim.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(site.port()) + deviceSection("d1", sim.port())));
    // A subscriber on the central broker sees the state and can switch.
    Subscriber sub(central.port(), "zarvo/#");
    // Longer than the usual wait, because the two brokers have to connect to each other before
    // anything can arrive here.
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online", 15000));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "OFF"));
    QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));
    QVERIFY(Mqtt::publish(central.port(), "zarvo/d1/output/0/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "ON", 3000));
    QCOMPARE(field(sim.state(), "outputs"), 1);
}

void tst_Bridge::commandLineRepeats_data()
{
    QTest::addColumn<QStringList>("args"); // "%DIR%" is the test's folder, which holds a good config
    QTest::addColumn<QByteArray>("message");
    // As every program of the project: which of two files was meant is not
    // for the bridge to guess.
    QTest::newRow("--config twice") << QStringList{"--config", "%DIR%/good.toml", "--config=%DIR%/other.toml"}
                                    << QByteArray("zarvo-bridge: error: --config is given more than once\n");
    QTest::newRow("--check-config twice") << QStringList{"--check-config", "%DIR%/good.toml", "--check-config",
        "%DIR%/other.toml"} << QByteArray("zarvo-bridge: error: --check-config is given more than once\n");
    QTest::newRow("--config and --check-config") << QStringList{"--config", "%DIR%/good.toml", "--check-config",
        "%DIR%/good.toml"} << QByteArray("zarvo-bridge: error: --config and --check-config exclude each other\n");
    // An option where a file is wanted is no file.
    QTest::newRow("--config --check-config") << QStringList{"--config", "--check-config", "%DIR%/good.toml"}
                                             << QByteArray("zarvo-bridge: error: --config needs a file\n");
    QTest::newRow("--check-config --config=") << QStringList{"--check-config", "--config=%DIR%/good.toml"}
                                              << QByteArray("zarvo-bridge: error: --check-config needs a file\n");
    QTest::newRow("--config at the end") << QStringList{"--config"}
                                         << QByteArray("zarvo-bridge: error: --config needs a file\n");
}

void tst_Bridge::commandLineRepeats()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    const QByteArray toml = "[broker]\nhost = \"127.0.0.1\"\nport = 1\n[[device]]\nid = \"d1\"\nhost = \"127.0.0.1\"\n";
    QVERIFY(Mqtt::writeFile(dir() + "/good.toml", toml));
    QVERIFY(Mqtt::writeFile(dir() + "/other.toml", toml));
    for (QString& a : args) a.replace("%DIR%", dir());
    QByteArray out;
    QCOMPARE(Mqtt::run(BRIDGE_PATH, args, &out), 2);
    QVERIFY2(out.startsWith(message), out.constData());
}

void tst_Bridge::checkConfigTable()
{
    struct Case {
        const char* name;
        QByteArray toml;
        QByteArray expected; // in the output, after "FILE:"
    };
    QVERIFY(Mqtt::writeFile(dir() + "/ok.pw", "x"));
    const QByteArray device = "[[device]]\nid = \"d1\"\nhost = \"127.0.0.1\"\n";
    const Case cases[] = {
        {"syntax", "[broker\nhost = \"x\"\n", ":1:"},
        {"unknown key", "[broker]\nhots = \"x\"\n", ":2:1: error: [broker]: unknown key 'hots'"},
        {"port type", "[broker]\nport = \"1883\"\n", ":2:8: error: [broker]: 'port' must be a whole number"},
        {"port range", "[broker]\nport = 70000\n", ":2:8: error: [broker]: 'port' must be from 1 to 65535, not 70000"},
        {"inline password", "[broker]\nusername = \"u\"\npassword = \"p\"\n",
            ":3:1: error: [broker]: 'password' is not taken here"},
        {"password file missing", "[broker]\nusername = \"u\"\npassword_file = \"nope.pw\"\n",
            ":3:17: error: [broker]: 'password_file': cannot read "},
        {"password file without user", "[broker]\npassword_file = \"ok.pw\"\n",
            ":2:17: error: [broker]: 'password_file' needs 'username'"},
        {"cert without key", "[broker]\nca_file = \"ok.pw\"\ncert_file = \"ok.pw\"\n",
            ":3:13: error: [broker]: 'cert_file' and 'key_file' go together"},
        {"base", "[topics]\nbase = \"zarvo/#\"\n", ":2:8: error: [topics]: 'base' must be a topic"},
        {"discovery type", "[homeassistant]\ndiscovery = \"yes\"\n",
            ":2:13: error: [homeassistant]: 'discovery' must be true, false or \"components\""},
        {"device id missing", "[[device]]\nhost = \"h\"\n", ":1:1: error: [[device]]: 'id' is missing"},
        {"device host missing", "[[device]]\nid = \"d1\"\n", ":1:1: error: device 'd1': 'host' is missing"},
        {"device id unsafe", "[[device]]\nid = \"a/b\"\nhost = \"h\"\n",
            ":2:6: error: device 'a/b': 'id' may hold only letters, digits"},
        {"device id bridge", "[[device]]\nid = \"bridge\"\nhost = \"h\"\n",
            ":2:6: error: device 'bridge': 'id' \"bridge\""},
        {"device id twice", device + device, ":5:6: error: device 'd1': 'id' is used by another device"},
        {"interval", device + "interval_ms = 5\n", ":4:15: error: device 'd1': 'interval_ms' must be from 10 to"},
        {"device password inline", device + "password = \"p\"\n", ":4:1: error: device 'd1': 'password' is not taken"},
        {"device not a table array", "device = 3\n", ":1:10: error: 'device' must be tables: [[device]]"},
        // A half-saved file is no "remove every device".
        {"no device", "[broker]\nhost = \"x\"\n", ": error: the file has no [[device]]"},
        {"empty file", "", ": error: the file has no [[device]]"},
        {"one device twice", device + "[[device]]\nid = \"d2\"\nhost = \"127.0.0.1\"\n",
            ":6:8: error: device 'd2': 127.0.0.1:80 is device 'd1' already"},
        {"host in other case",
            device + "[[device]]\nid = \"d2\"\nhost = \"LOCALHOST\"\nport = 80\n"
                + "[[device]]\nid = \"d3\"\nhost = \"localhost\"\n",
            ":10:8: error: device 'd3': localhost:80 is device 'd2'"},
        {"password file a directory", device + "password_file = \".\"\n",
            ":4:17: error: device 'd1': 'password_file': "},
        {"long id", "[[device]]\nid = \"" + QByteArray(70000, 'a') + "\"\nhost = \"h\"\n",
            ":2:6: error: device '" + QByteArray(80, 'a') + "… (70000 bytes)': 'id' may hold only"},
    };
    for (const Case& c : cases) {
        const QString path = dir() + "/bad.toml";
        QVERIFY(Mqtt::writeFile(path, c.toml));
        QByteArray out;
        const int rc = Mqtt::run(BRIDGE_PATH, {"--check-config", path}, &out);
        QVERIFY2(rc == 2, qPrintable(QString("%1: exit %2: %3").arg(c.name).arg(rc).arg(QString(out))));
        QVERIFY2(out.contains(path.toUtf8() + c.expected),
            qPrintable(QString("%1: %2").arg(c.name, QString(out.left(2000)))));
        for (const QByteArray& line : out.split('\n'))
            QVERIFY2(line.size() < 400, qPrintable(QString("%1: a line of %2 bytes").arg(c.name).arg(line.size())));
    }
    // Every error is reported, not just the first.
    QVERIFY(Mqtt::writeFile(dir() + "/many.toml", "[broker]\nport = 0\nhots = 1\n[[device]]\nid = \"x y\"\n"));
    QByteArray out;
    // The directory is named as what it is.
    QVERIFY(Mqtt::writeFile(dir() + "/dir.toml", device + "password_file = \".\"\n"));
    QCOMPARE(Mqtt::run(BRIDGE_PATH, {"--check-config", dir() + "/dir.toml"}, &out), 2);
    QVERIFY2(out.contains(" is not a regular file"), out.constData());
    QCOMPARE(Mqtt::run(BRIDGE_PATH, {"--check-config", dir() + "/many.toml"}, &out), 2);
    QVERIFY2(out.count(": error: ") == 4, out.constData());
    // A good file.
    QVERIFY(Mqtt::writeFile(dir() + "/good.toml", brokerSection(1883) + deviceSection("d1", 80, "ok.pw")));
    QCOMPARE(Mqtt::run(BRIDGE_PATH, {"--check-config", dir() + "/good.toml"}, &out), 0);
    QVERIFY2(out.contains("ok, 1 device(s)"), out.constData());
    // The bridge itself refuses to start on a bad file, with the same messages.
    QCOMPARE(Mqtt::run(BRIDGE_PATH, {"--config", dir() + "/many.toml"}, &out), 2);
    QVERIFY(out.contains("'port' must be from 1 to 65535"));
}

// A password file that others can read is worth a warning but no reason to refuse: the exit status
// stays 0. The mode of the file, 0644, is read and write for the owner plus read for the group and
// for others.
void tst_Bridge::checkConfigWarnsAboutReadableSecrets()
{
    QVERIFY(Mqtt::writeFile(
        dir() + "/open.pw", "secret-text", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(Mqtt::writeFile(dir() + "/c.toml", brokerSection(1883) + deviceSection("d1", 80, "open.pw")));
    QByteArray out;
    QCOMPARE(Mqtt::run(BRIDGE_PATH, {"--check-config", dir() + "/c.toml"}, &out), 0);
    QVERIFY2(out.contains(": warning: device 'd1': 'password_file': ")
            && out.contains("can be read by everyone (mode 0644)"),
        out.constData());
    // The message names the device and the key, never the content of the file.
    QVERIFY(!out.contains("secret-text"));
}

namespace {

// Home Assistant's MQTT discovery schema, as its documentation gives it,
// for what the bridge publishes: per platform the keys a config must have
// and the keys it may have (full names; the bridge uses no abbreviations
// below the top level), and for device-based discovery the top level and
// the device and origin blocks. Any key outside these fails the check.
struct Schema {
    QStringList required, allowed;
};
const QStringList entityKeys{"name", "unique_id", "availability", "availability_mode", "qos", "encoding"};
const std::map<QString, Schema> platformSchema{
    {"switch",
        {{"command_topic"},
            entityKeys + QStringList{"state_topic", "payload_on", "payload_off", "state_on", "state_off", "retain"}}},
    {"binary_sensor", {{"state_topic"}, entityKeys + QStringList{"payload_on", "payload_off"}}},
    {"sensor", {{"state_topic"}, entityKeys + QStringList{"state_class"}}},
    {"button", {{"command_topic"}, entityKeys + QStringList{"payload_press", "retain"}}},
};
const Schema deviceBlockSchema{{"identifiers"}, {"name", "manufacturer", "model", "sw_version", "hw_version"}};
const Schema originSchema{{"name"}, {"sw_version", "support_url"}};
// The top level of a device-based config: device, origin, components, and
// the options Home Assistant takes as shared by all components.
const Schema deviceConfigSchema{
    {"dev", "o", "cmps"}, {"availability", "availability_mode", "state_topic", "command_topic", "qos", "encoding"}};

// What of `o` breaks `schema` (with `extra` allowed besides); empty when nothing.
QString schemaFault(const QJsonObject& o, const Schema& schema, const QStringList& extra = {})
{
    for (const QString& key : schema.required) {
        if (!o.contains(key)) return "'" + key + "' is missing";
    }
    for (const QString& key : o.keys()) {
        if (!schema.required.contains(key) && !schema.allowed.contains(key) && !extra.contains(key))
            return "'" + key + "' is not a key of it";
    }
    return {};
}

// One component's config (per-component form: with device and origin; in a
// device-based config: with its platform `p`). Its topics must name what
// the bridge publishes and takes.
QString componentFault(const QString& platform, const QJsonObject& o, bool perComponent, const QByteArray& base)
{
    const auto schema = platformSchema.find(platform);
    if (schema == platformSchema.end()) return "platform '" + platform + "' is not one of the bridge's";
    const QStringList extra = perComponent ? QStringList{"device", "origin"} : QStringList{"p"};
    if (QString fault = schemaFault(o, schema->second, extra); !fault.isEmpty()) return platform + ": " + fault;
    if (!o.contains("unique_id") || o["unique_id"].toString().isEmpty()) return platform + ": no unique_id";
    for (const char* key : {"state_topic", "command_topic"}) {
        if (o.contains(key) && !o[key].toString().startsWith(base + "/")) return platform + ": " + key + " elsewhere";
    }
    if (perComponent) {
        if (QString f = schemaFault(o["device"].toObject(), deviceBlockSchema); !f.isEmpty()) return "device: " + f;
        if (QString f = schemaFault(o["origin"].toObject(), originSchema); !f.isEmpty()) return "origin: " + f;
    }
    return {};
}

} // namespace

void tst_Bridge::discoveryMessages_data()
{
    QTest::addColumn<QByteArray>("section"); // [homeassistant], or none
    QTest::addColumn<bool>("perComponent");
    QTest::addColumn<QString>("supportUrl"); // in the origin block; empty: none
    QTest::newRow("device-based (discovery = true)")
        << QByteArray("[homeassistant]\ndiscovery = true\nsupport_url = \"https://example.net/zarvo\"\n") << false
        << QString("https://example.net/zarvo");
    QTest::newRow("device-based by default") << QByteArray() << false << QString();
    QTest::newRow("per component") << QByteArray("[homeassistant]\ndiscovery = \"components\"\n") << true << QString();
}

// Every config the bridge retains, checked against the schema above; the
// topics they name carry what they say; the ids stay across a restart.
void tst_Bridge::discoveryMessages()
{
    QFETCH(QByteArray, section);
    QFETCH(bool, perComponent);
    QFETCH(QString, supportUrl);
    Simulator sim;
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    const QByteArray toml = brokerSection(broker.port()) + section + deviceSection("d1", sim.port());
    QVERIFY(bridge.start(toml));
    QVERIFY(bridge.waitForLog(": connected"));
    // Published before the subscriber comes: the first round answered and a second begun.
    QVERIFY(nextRounds(sim, 2));
    Subscriber state(broker.port(), "zarvo/#");
    QVERIFY(state.waitFor("zarvo/d1/availability", "online"));
    const std::size_t expected = perComponent ? 9 : 1;
    Subscriber sub(broker.port(), "homeassistant/#");
    QVERIFY(QTest::qWaitFor([&] { return sub.messages().size() >= expected; }, waitMs));
    QVERIFY(oneMoreRound(sim));
    QCOMPARE(sub.messages().size(), expected);

    // platform -> its configs, each as Home Assistant reads it
    std::vector<std::pair<QString, QJsonObject>> components;
    QJsonObject origin, deviceBlock, shared;
    for (const auto& m : sub.messages()) {
        QVERIFY(m.retained);
        const QList<QByteArray> parts = m.topic.split('/');
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(m.payload, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, m.payload.constData());
        if (perComponent) {
            QCOMPARE(parts.size(), 5);
            QCOMPARE(parts[2], QByteArray("zarvo_d1"));
            QCOMPARE(parts[4], QByteArray("config"));
            QString fault = componentFault(QString(parts[1]), o, true, "zarvo");
            QVERIFY2(fault.isEmpty(), qPrintable(fault + " in " + m.topic + ": " + m.payload));
            components.emplace_back(QString(parts[1]), o);
            origin = o["origin"].toObject();
            deviceBlock = o["device"].toObject();
            shared = o;
        } else {
            QCOMPARE(m.topic, QByteArray("homeassistant/device/zarvo_d1/config"));
            QString fault = schemaFault(o, deviceConfigSchema);
            QVERIFY2(fault.isEmpty(), qPrintable(fault + ": " + m.payload));
            fault = schemaFault(o["dev"].toObject(), deviceBlockSchema);
            QVERIFY2(fault.isEmpty(), qPrintable("dev: " + fault));
            fault = schemaFault(o["o"].toObject(), originSchema);
            QVERIFY2(fault.isEmpty(), qPrintable("o: " + fault));
            const QJsonObject cmps = o["cmps"].toObject();
            for (const QString& id : cmps.keys()) {
                const QJsonObject c = cmps[id].toObject();
                fault = componentFault(c["p"].toString(), c, false, "zarvo");
                QVERIFY2(fault.isEmpty(), qPrintable(id + ": " + fault));
                components.emplace_back(c["p"].toString(), c);
            }
            origin = o["o"].toObject();
            deviceBlock = o["dev"].toObject();
            shared = o;
        }
    }
    QCOMPARE(origin["name"].toString(), QString("zarvo-bridge"));
    QVERIFY(!origin["sw_version"].toString().isEmpty());
    QCOMPARE(origin.contains("support_url"), !supportUrl.isEmpty());
    QCOMPARE(origin.value("support_url").toString(), supportUrl);
    QCOMPARE(deviceBlock["identifiers"].toArray()[0].toString(), QString("zarvo_d1"));
    QCOMPARE(deviceBlock["name"].toString(), QString("Device d1"));
    // Available only while both the bridge and the device say so; both are there.
    QCOMPARE(shared["availability_mode"].toString(), QString("all"));
    const QJsonArray availability = shared["availability"].toArray();
    QCOMPARE(availability.size(), 2);
    for (const QJsonValue& a : availability)
        QVERIFY(state.waitFor(a.toObject()["topic"].toString().toUtf8(), "online"));

    QMap<QString, int> platforms;
    QSet<QString> ids;
    for (const auto& [platform, o] : components) {
        platforms[platform]++;
        ids.insert(o["unique_id"].toString());
        // A state topic holds a value its config can read.
        if (o.contains("state_topic")) {
            const QByteArray topic = o["state_topic"].toString().toUtf8();
            QVERIFY2(QTest::qWaitFor([&] { return state.has(topic); }, waitMs), topic.constData());
            const QByteArray value = state.value(topic);
            if (o.contains("payload_on") && platform == "binary_sensor")
                QVERIFY2(value == o["payload_on"].toString().toUtf8() || value == o["payload_off"].toString().toUtf8(),
                    value.constData());
            if (platform == "switch")
                QVERIFY2(value == o["state_on"].toString().toUtf8() || value == o["state_off"].toString().toUtf8(),
                    value.constData());
            if (platform == "sensor") {
                bool number = false;
                value.toLongLong(&number);
                QVERIFY2(number, value.constData());
                QCOMPARE(o["state_class"].toString(), QString("total_increasing"));
            }
        }
    }
    QCOMPARE(platforms["switch"], 2);
    QCOMPARE(platforms["binary_sensor"], 2);
    QCOMPARE(platforms["sensor"], 2);
    QCOMPARE(platforms["button"], 3);
    QCOMPARE(ids.size(), 9);
    QVERIFY(ids.contains("zarvo_d1_output0"));
    // A command topic of a config does what it says: the first switch, on.
    for (const auto& [platform, o] : components) {
        if (platform != "switch" || o["unique_id"].toString() != "zarvo_d1_output0") continue;
        QVERIFY(Mqtt::publish(broker.port(), o["command_topic"].toString(), o["payload_on"].toString().toUtf8()));
        QVERIFY(state.waitFor(o["state_topic"].toString().toUtf8(), o["state_on"].toString().toUtf8()));
    }

    // The same ids after a restart.
    QByteArray why;
    QVERIFY2(bridge.terminate(&why), why.constData());
    BridgeProcess again(dir(), "again");
    QVERIFY(again.start(toml));
    QVERIFY(again.waitForLog(": connected"));
    Subscriber after(broker.port(), "homeassistant/#");
    // Configs only: a subscriber that comes before the bridge also sees it
    // clear the other form's topics.
    auto configs = [&] {
        std::size_t n = 0;
        for (const auto& m : after.messages()) n += !m.payload.isEmpty();
        return n;
    };
    QVERIFY(QTest::qWaitFor([&] { return configs() >= expected; }, waitMs));
    QSet<QString> idsAfter;
    for (const auto& m : after.messages()) {
        if (m.payload.isEmpty()) continue;
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        if (perComponent) idsAfter.insert(o["unique_id"].toString());
        for (const QJsonValue& c : o["cmps"].toObject()) idsAfter.insert(c.toObject()["unique_id"].toString());
    }
    QCOMPARE(idsAfter, ids);
}

// At start and at each reload the configs of the other form (and of a
// prefix no longer used) are cleared, so that Home Assistant never has a
// device's entities twice; `discovery = false` leaves none of them.
void tst_Bridge::discoveryFormsReplaceEachOther()
{
    Simulator sim;
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    const QByteArray head = brokerSection(broker.port());
    const QByteArray device = deviceSection("d1", sim.port());
    const QByteArray components = "[homeassistant]\ndiscovery = \"components\"\n";
    // The configs under PREFIX a client holds once the bridge has published
    // and cleared (a fresh subscriber, two rounds more).
    auto retained = [&](const QString& prefix) {
        Subscriber sub(broker.port(), prefix + "/#");
        (void)oneMoreRound(sim);
        (void)oneMoreRound(sim);
        // What a client keeps: each topic's last payload, an empty one
        // being a clear (which a subscriber that came early also sees).
        QStringList topics;
        for (const auto& m : sub.messages()) {
            if (!sub.value(m.topic).isEmpty() && !topics.contains(QString(m.topic))) topics << QString(m.topic);
        }
        topics.sort();
        return topics;
    };
    QStringList nine;
    for (const char* t :
        {"binary_sensor/zarvo_d1/input0", "binary_sensor/zarvo_d1/input1", "button/zarvo_d1/clear_counter0",
            "button/zarvo_d1/clear_counter1", "button/zarvo_d1/clear_counters", "sensor/zarvo_d1/counter0",
            "sensor/zarvo_d1/counter1", "switch/zarvo_d1/output0", "switch/zarvo_d1/output1"})
        nine << QString("homeassistant/") + t + "/config";
    const QStringList one{"homeassistant/device/zarvo_d1/config"};

    auto first = std::make_unique<BridgeProcess>(dir(), "first");
    QVERIFY(first->start(head + components + device));
    QVERIFY(first->waitForLog(": connected"));
    QCOMPARE(retained("homeassistant"), nine);
    QByteArray why;
    QVERIFY2(first->terminate(&why), why.constData());

    // At start: the device-based config, and the nine gone.
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(head + device));
    QVERIFY(bridge.waitForLog(": connected"));
    QCOMPARE(retained("homeassistant"), one);

    // At a reload: back to per component, then to another prefix, then off.
    QVERIFY(bridge.writeConfig(head + components + device));
    bridge.signal(SIGHUP);
    QVERIFY(bridge.waitForLog("reload: 0 added, 0 removed, 0 changed, 1 unchanged"));
    QCOMPARE(retained("homeassistant"), nine);
    QVERIFY(bridge.writeConfig(head + "[homeassistant]\nprefix = \"ha2\"\n" + device));
    bridge.signal(SIGHUP);
    QVERIFY(bridge.waitForLog("reload: 0 added, 0 removed, 0 changed, 1 unchanged", 2));
    QCOMPARE(retained("homeassistant"), QStringList());
    QCOMPARE(retained("ha2"), QStringList{"ha2/device/zarvo_d1/config"});
    QVERIFY(!bridge.log().contains("take effect at the next start"));
    QVERIFY(bridge.writeConfig(head + "[homeassistant]\nprefix = \"ha2\"\ndiscovery = false\n" + device));
    bridge.signal(SIGHUP);
    QVERIFY(bridge.waitForLog("reload: 0 added, 0 removed, 0 changed, 1 unchanged", 3));
    QCOMPARE(retained("ha2"), QStringList());
    // The device was never disturbed by any of it: one connection for
    // each bridge, and the second's still open.
    QCOMPARE(sim.output().count("\nconnected: ") + sim.output().startsWith("connected: "), 2);
    QCOMPARE(sim.output().count("disconnected: "), 1);
}

void tst_Bridge::fleetOfSimulatedDevices()
{
    // One simulator process, five devices, each on a free port of its own.
    const int n = 5;
    SimFleet fleet;
    QVERIFY2(fleet.start(n), fleet.log().constData());
    Broker broker(dir());
    QVERIFY(broker.start());
    QByteArray toml = brokerSection(broker.port());
    for (int k = 0; k < n; ++k) toml += deviceSection("f" + QByteArray::number(k), fleet.port(k));
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(toml));
    Subscriber sub(broker.port(), "zarvo/#");
    for (int k = 0; k < n; ++k) QVERIFY(sub.waitFor("zarvo/f" + QByteArray::number(k) + "/availability", "online"));
    fleet.command("device 3\ninput 1 1\n");
    QVERIFY(sub.waitFor("zarvo/f3/input/1", "ON"));
    QVERIFY(sub.waitFor("zarvo/f3/counter/1", "1"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/f1/output/0/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/f1/output/0", "ON", 2000));
    // Nothing else changed: the rounds under way and one more of every
    // device, read in the simulator's log.
    QVERIFY(oneMoreRound(fleet));
    for (int k = 0; k < n; ++k) {
        const QByteArray d = "zarvo/f" + QByteArray::number(k);
        QCOMPARE(sub.value(d + "/input/1"), QByteArray(k == 3 ? "ON" : "OFF"));
        QCOMPARE(sub.value(d + "/output/0"), QByteArray(k == 1 ? "ON" : "OFF"));
    }
}

// Each device needs open descriptors, so the limit on them bounds the size of a fleet. Both
// programs are started under prlimit, which sets the soft and the hard limit for the command it
// runs.
void tst_Bridge::descriptorLimitsRaisedAndTold()
{
    if (QStandardPaths::findExecutable("prlimit").isEmpty()) QSKIP("needs prlimit (util-linux)");
    // The soft limit is raised to the hard one...
    QByteArray out;
    QProcess sim;
    // A soft limit of 32 with a hard one of 4096. A process may raise its own soft limit up to the
    // hard one without privileges, and that is what is checked here.
    sim.start("prlimit", {"--nofile=32:4096", SIM_PATH, "--devices", "20", "--port", "0"});
    QVERIFY(sim.waitForStarted(waitMs));
    QVERIFY(QTest::qWaitFor(
        [&] {
            out += sim.readAllStandardOutput();
            return out.count("listening on") == 20;
        },
        waitMs));
    // Its warning would follow the "listening on" lines, before the console
    // answers its first command.
    sim.write("status\n");
    QVERIFY(QTest::qWaitFor(
        [&] {
            out += sim.readAllStandardOutput();
            return out.contains("state: ");
        },
        waitMs));
    QVERIFY2(!out.contains("warning: the descriptor limit"), out.constData());
    // The limits as the kernel holds them for the running process, and not as the program reports
    // them. The expected text has the kernel's column widths, with the soft limit first.
    QFile limits(QString("/proc/%1/limits").arg(sim.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    QVERIFY2(limits.readAll().contains("Max open files            4096                 4096"), "soft limit not raised");
    sim.kill();
    sim.waitForFinished(waitMs);

    // ...and a hard limit too low for the devices is said, in both programs.
    QVERIFY(Mqtt::run("prlimit", {"--nofile=48:48", SIM_PATH, "--devices", "30", "--port", "0"}, &out, 1000) == -1);
    // A listener and a client for each of the 30 devices are 60 descriptors, which leaves 32 of
    // the 92 for everything else.
    QVERIFY2(out.contains("warning: the descriptor limit is 48; 30 devices with a client each need about 92"),
        out.constData());
    // No broker and no devices behind these ports: the warning depends on the number of devices in
    // the file and not on any connection.
    QByteArray toml = brokerSection(freePort());
    for (int k = 0; k < 40; ++k) toml += deviceSection("d" + QByteArray::number(k), quint16(20000 + k));
    BridgeProcess bridge(dir());
    QVERIFY(bridge.writeConfig(toml));
    // The bridge is started by hand, to put prlimit in front of it. Its error output therefore has
    // to be sent to the log file here, before the start, or waitForLog() would have nothing to
    // read.
    bridge.process().setStandardErrorFile(bridge.logPath());
    bridge.process().start("prlimit", {"--nofile=48:48", BRIDGE_PATH, "--config", bridge.configPath()});
    QVERIFY(bridge.waitForLog("warning: the descriptor limit is 48, and 40 devices need about 104"));
}

// The flags make the simulator answer late or in batches. The last column says whether the bridge
// is expected to call the device slow; the batches are there to show that an unusual pattern of
// replies is not mistaken for slowness.
void tst_Bridge::slowDeviceOnline_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<bool>("slower"); // than its interval
    QTest::newRow("300 ms late, polled every 200 ms") << QStringList{"--delay", "300"} << 200 << true;
    QTest::newRow("1 s late, polled every 1 s") << QStringList{"--delay", "1000"} << 1000 << true;
    QTest::newRow("replies in batches of 3") << QStringList{"--batch", "3"} << 200 << false;
}

// A round that takes longer than the interval: the device still comes
// online, and its values are published; the log says it is slow, once.
void tst_Bridge::slowDeviceOnline()
{
    QFETCH(QStringList, flags);
    QFETCH(int, intervalMs);
    QFETCH(bool, slower);
    Simulator sim;
    QVERIFY(sim.start(flags));
    QVERIFY(!sim.ask("counter 1 5", "state: ").isEmpty());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port(), {}, intervalMs)));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY2(sub.waitFor("zarvo/d1/availability", "online"), bridge.log().constData());
    QVERIFY(sub.waitFor("zarvo/d1/counter/1", "5"));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "OFF"));
    QVERIFY(nextRounds(sim, 3));
    const QByteArray said = "devices: device d1 (127.0.0.1:" + QByteArray::number(sim.port())
        + ") slower than its interval: a round took ";
    // Three more rounds have passed since the device came online, each of them late in the slow
    // rows, and the line is still there just once.
    QCOMPARE(bridge.log().count(said), slower ? 1 : 0);
    if (slower)
        QVERIFY2(bridge.log().contains(
                     " ms, interval_ms is " + QByteArray::number(intervalMs) + "; it is polled as fast as it answers"),
            bridge.log().constData());
}

// Every round of a device slower than its interval is late: after 10 s of
// that the warning comes, once, and counts the device as the slow one.
void tst_Bridge::fallingBehindSaysWhy()
{
    Simulator slow, quick;
    QVERIFY(slow.start({"--delay", "300"}));
    QVERIFY(quick.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("slow", slow.port(), {}, 200)
        + deviceSection("quick", quick.port(), {}, 200)));
    const QByteArray warning = "warning: falling behind: ";
    // Up to 20 s, since the warning sums up a period of 10 s and cannot come before one has
    // passed.
    QVERIFY2(bridge.waitForLog(warning, 1, 20000), bridge.log().constData());
    // The count of slow devices points to the cause: here one device cannot keep up, while the
    // other with the same interval does.
    QVERIFY2(bridge.log().contains(" rounds late in the last 10 s (2 devices on one thread, 1 of them slower than "
                                   "their interval); lengthen interval_ms"),
        bridge.log().constData());
    QVERIFY(nextRounds(slow, 5));
    QCOMPARE(bridge.log().count(warning), 1);
}

// A device whose replies have no end at all: a reply's last digits may be
// a cut, so nothing of it is published, and the log says why it is offline.
void tst_Bridge::repliesWithoutEndStayOffline()
{
    Simulator sim;
    QVERIFY(sim.start({"--terminator", "none"}));
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port())));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY2(bridge.waitForLog("offline: the reply 'output;0"), bridge.log().constData());
    QVERIFY(bridge.log().contains("' did not end within 3 s (a reply ends with NUL, LF or CR)"));
    QVERIFY(!bridge.log().contains("no answer about"));
    QVERIFY(sub.waitFor("zarvo/d1/availability", "offline"));
    for (const auto& m : sub.messages())
        QVERIFY2(m.topic == "zarvo/d1/availability" && m.payload == "offline", m.topic + " " + m.payload);
}

// The broker's name behind a name server that never answers: the look-ups
// wait their timeouts, and the devices keep their rate meanwhile.
void tst_Bridge::brokerNameServerSilent()
{
    if (qEnvironmentVariable("ZARVO_OWN_RESOLVER") != "1") QSKIP("needs a resolver of its own (tst_Bridge_resolver)");
    QUdpSocket nameServer;
    // Port 53 is where resolvers ask. It can be bound only with the rights that the special
    // environment gives, hence the check of the variable before.
    QVERIFY(nameServer.bind(QHostAddress::LocalHost, 53));
    // The queries are received and dropped. With nothing bound to the port the system would report
    // it as unreachable, and the look-up could fail at once instead of waiting for its timeouts.
    QObject::connect(&nameServer, &QUdpSocket::readyRead, [&] {
        while (nameServer.hasPendingDatagrams()) nameServer.receiveDatagram(); // and never a word back
    });
    FakeDevice device(FakeDevice::answering([](const QByteArray& line) -> QByteArray {
        if (line.startsWith("GET /output?")) return "output;0";
        if (line.startsWith("GET /input?")) return "input;0";
        if (line.startsWith("GET /counter?")) return "counter;0;0";
        return {};
    }));
    BridgeProcess bridge(dir());
    QByteArray toml = brokerSection(1883) + deviceSection("d1", device.port(), {}, 200);
    // The pattern includes the broker's port, so the device, which has the same host line but
    // another port, keeps its address.
    toml.replace("host = \"127.0.0.1\"\nport = 1883", "host = \"broker.example\"\nport = 1883");
    QVERIFY(bridge.start(toml));
    // Lets a full round of three reads pass first, so that the start-up of the bridge is not part
    // of the measurement.
    QVERIFY(QTest::qWaitFor([&] { return device.requests().size() >= 3; }, waitMs));
    const qsizetype before = device.requests().size();
    QTest::qWait(4000);
    // 20 rounds of 3 reads in 4 s; a loop that waits for the name gets a few.
    const qsizetype reads = device.requests().size() - before;
    // 60 reads are due in 4 s at 200 ms; 45 leave room for five lost rounds on a busy machine, yet
    // are far above what a blocked loop would reach.
    QVERIFY2(reads >= 45, qPrintable(QString("%1 reads in 4 s").arg(reads)));
    QVERIFY(!bridge.log().contains(": connected"));
}

// A name with an IPv6 address where nothing listens, then the IPv4 one of
// the device: it is reached on the second.
void tst_Bridge::dualStackDeviceName()
{
    if (qEnvironmentVariable("ZARVO_OWN_RESOLVER") != "1")
        QSKIP("needs a mount namespace of its own (tst_Bridge_resolver)");
    Simulator sim;
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QByteArray toml = brokerSection(broker.port()) + deviceSection("d1", sim.port());
    // With the port in the pattern the name goes to the device alone; the broker is still reached
    // by its address.
    toml.replace("\nhost = \"127.0.0.1\"\nport = " + QByteArray::number(sim.port()),
        "\nhost = \"device.both\"\nport = " + QByteArray::number(sim.port()));
    QVERIFY(bridge.start(toml));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    // The wait stands in a statement of its own, so that the log shown on failure is read after
    // it.
    const bool online = sub.waitFor("zarvo/d1/availability", "online");
    QVERIFY2(online, bridge.log().constData());
}

// A refused login is tried again after 0.5 s, 1 s, 2 s, 4 s ... (each
// up to half less, at random), and said once.
void tst_Bridge::refusedLoginBacksOff()
{
    if (QStandardPaths::findExecutable("mosquitto_passwd").isEmpty()) QSKIP("needs mosquitto_passwd");
    QVERIFY(Mqtt::run("mosquitto_passwd", {"-b", "-c", dir() + "/passwd", "zarvo", "right"}) == 0);
    Broker broker(dir());
    QVERIFY(broker.start("allow_anonymous false\npassword_file " + dir().toUtf8() + "/passwd\n"));
    Simulator sim;
    QVERIFY(sim.start());
    QVERIFY(Mqtt::writeFile(dir() + "/bad.pw", "wrong"));
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port(), "refused", "username = \"zarvo\"\npassword_file = \"bad.pw\"\n")
        + deviceSection("d1", sim.port())));
    QVERIFY(bridge.waitForLog("connection refused: "));
    // The next attempts, after pauses of (0.25, 0.5], (0.5, 1], (1, 2] and
    // (2, 4] s. A busy machine only makes the pauses longer, so only their
    // least is checked (less 50 ms for the polling of the log), from the
    // second attempt on, whose time the test saw; a bridge that did not back
    // off would try again in milliseconds.
    const auto attempts = [&] { return int(broker.log().count("New connection from 127.0.0.1")); };
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> at; // of the second attempt on
    for (int seen = attempts(); at.size() < 4 && clock.elapsed() < 30000; QTest::qWait(10)) {
        const int now = attempts();
        if (now > seen) at.insert(at.end(), std::size_t(now - seen), clock.elapsed());
        seen = now;
    }
    QVERIFY2(at.size() >= 4, qPrintable(QString("%1 more attempts in 30 s").arg(at.size())));
    const qint64 least[] = {500, 1000, 2000};
    for (std::size_t k = 1; k < 4; ++k)
        QVERIFY2(at[k] - at[k - 1] >= least[k - 1] - 50,
            qPrintable(QString("attempt %1 came %2 ms after the one before").arg(k + 2).arg(at[k] - at[k - 1])));
    QCOMPARE(bridge.log().count("connection refused: "), 1);
    QVERIFY(QRegularExpression("connection refused: .* \\(trying again after 0\\.[3-5] s, doubling to 30 s\\)")
                .match(QString::fromUtf8(bridge.log()))
                .hasMatch());
}

// Base "site/x" with device "a" and base "site" with device "x_a": both
// readable as site_x_a, and still two devices to Home Assistant, the same
// ones after a restart.
void tst_Bridge::discoveryIdsDoNotCollide()
{
    Simulator simA, simB;
    QVERIFY(simA.start());
    QVERIFY(simB.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    const QByteArray configA = brokerSection(broker.port(), "bridge-a") + "[topics]\nbase = \"site/x\"\n"
        + "[homeassistant]\ndiscovery = \"components\"\n" + deviceSection("a", simA.port());
    const QByteArray configB = brokerSection(broker.port(), "bridge-b") + "[topics]\nbase = \"site\"\n"
        + "[homeassistant]\ndiscovery = \"components\"\n" + deviceSection("x_a", simB.port());
    auto discovered = [&](Subscriber& sub, int n) {
        QMap<QByteArray, QByteArray> ids; // topic -> unique_id
        (void)QTest::qWaitFor(
            [&] {
                for (const auto& m : sub.messages()) {
                    // (the clears of the other form's topics, if it came early enough to see them)
                    if (!m.payload.isEmpty())
                        ids[m.topic] = QJsonDocument::fromJson(m.payload).object()["unique_id"].toString().toUtf8();
                }
                return ids.size() >= n;
            },
            waitMs);
        return ids;
    };
    auto a = std::make_unique<BridgeProcess>(dir(), "a");
    BridgeProcess b(dir(), "b");
    QVERIFY(a->start(configA));
    QVERIFY(b.start(configB));
    Subscriber sub(broker.port(), "homeassistant/#");
    const auto ids = discovered(sub, 18);
    QCOMPARE(ids.size(), 18);
    const QList<QByteArray> uniqueIds = ids.values();
    QCOMPARE(QSet<QByteArray>(uniqueIds.begin(), uniqueIds.end()).size(), 18);
    QVERIFY(ids.contains("homeassistant/switch/site_x_a/output0/config")); // the plain base keeps its form

    QByteArray why;
    QVERIFY2(a->terminate(&why), why.constData());
    a = std::make_unique<BridgeProcess>(dir(), "a2");
    QVERIFY(a->start(configA));
    Subscriber again(broker.port(), "homeassistant/#");
    QCOMPARE(discovered(again, 18), ids);
}

// A device that sends a stream of replies nobody asked for: dropped as
// flooding, and none of it published.
void tst_Bridge::floodingDeviceDropped()
{
    // The device answers properly when asked, with the counters at 1 and 2. The value 999 occurs
    // only in the unasked replies, so it can be recognised wherever it turns up.
    FakeDevice device(FakeDevice::answering([](const QByteArray& line) -> QByteArray {
        if (line.startsWith("GET /output?")) return "output;0";
        if (line.startsWith("GET /input?")) return "input;0";
        if (line.startsWith("GET /counter?")) return "counter;1;2";
        return {};
    }));
    QTimer flood;
    // Each piece is 12 characters and a NUL, which ends a reply, so the flood consists of complete
    // replies. 1261 pieces of 13 bytes make 16393, and four such bursts, 65572 bytes, are already
    // more than 64 KiB.
    const QByteArray burst = [] {
        QByteArray b;
        while (b.size() < 16384) b += QByteArray("counter1;999", 12) + '\0';
        return b;
    }();
    QObject::connect(&flood, &QTimer::timeout, [&] { device.send(burst); });
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", device.port(), {}, 200)));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    // The flood starts only when normal values have been published, so that the change to offline
    // is caused by it.
    QVERIFY(sub.waitFor("zarvo/d1/counter/1", "2"));
    flood.start(50); // 320 KiB/s
    QVERIFY2(bridge.waitForLog("offline: flooding: more than 64 KiB unasked within 1 s"), bridge.log().constData());
    QVERIFY(sub.waitFor("zarvo/d1/availability", "offline"));
    // Stopped before the wait for the return, or the device would be flooding again after its next
    // connection.
    flood.stop();
    // Back after its back-off, answering as asked.
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    for (const auto& m : sub.messages()) QVERIFY2(m.payload != "999", m.topic.constData());
}

// Ten devices among a hundred send counter replies of random values nobody
// asked for (below the flood limit), from the accept on, and answer each
// counters read with 20 and 30: no answer of theirs can be told from the
// flood, so none of their flood values reaches the broker, and each is said
// once in the log (rate-limited). The other ninety, and the flooding devices' outputs and
// inputs, are published as ever.
void tst_Bridge::floodOfTheAskedKindAmongAHundred()
{
    const auto floodOf = [](int replies) {
        QByteArray out;
        for (int i = 0; i < replies; ++i)
            out += "counter;" + QByteArray::number(QRandomGenerator::global()->bounded(100, 100000)) + ";"
                + QByteArray::number(QRandomGenerator::global()->bounded(100, 100000)) + '\0';
        return out;
    };
    const int n = 100, flooding = 10;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    for (int k = 0; k < n; ++k) {
        const bool floods = k < flooding;
        FakeDevice::Options o = FakeDevice::answering([floods](const QByteArray& line) -> QByteArray {
            if (line.startsWith("GET /output?")) return "output;1";
            if (line.startsWith("GET /input?")) return "input;2";
            if (line.startsWith("GET /counter?")) return floods ? "counter;20;30" : "counter;1;2";
            return {};
        });
        // Its flood runs on while it answers: a flood reply may come
        // between a request and its answer, as this one always does.
        if (floods)
            o.answer = [answer = o.answer, floodOf](const QByteArray& line) {
                QList<FakeDevice::Piece> pieces = answer(line);
                if (line.startsWith("GET /counter?")) pieces.prepend({0, floodOf(1)});
                return pieces;
            };
        if (floods) o.onAccept = floodOf(4);
        devices.push_back(std::make_unique<FakeDevice>(std::move(o)));
        QVERIFY(devices.back()->port() != 0);
    }
    QTimer flood;
    QObject::connect(&flood, &QTimer::timeout, [&] {
        for (int k = 0; k < flooding; ++k) devices[std::size_t(k)]->send(floodOf(3)); // about 6 KiB/s each
    });
    flood.start(10);
    Broker broker(dir());
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "zarvo/#");
    QVERIFY(QTest::qWaitFor(
        [&] { return Mqtt::publish(broker.port(), "zarvo/ready", "1") && sub.has("zarvo/ready"); }, waitMs));
    QByteArray toml = brokerSection(broker.port());
    for (int k = 0; k < n; ++k) toml += deviceSection("f" + QByteArray::number(k), devices[std::size_t(k)]->port());
    BridgeProcess bridge(dir());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(bridge.start(toml));
    for (int k = 0; k < n; ++k) QVERIFY(sub.waitFor("zarvo/f" + QByteArray::number(k) + "/availability", "online"));
    for (int k = 0; k < flooding; ++k) QVERIFY(nextRounds(*devices[std::size_t(k)], 5));
    QVERIFY(oneMoreRound(*devices[flooding]));
    flood.stop();

    for (int k = 0; k < n; ++k) {
        const QByteArray d = "zarvo/f" + QByteArray::number(k);
        QCOMPARE(sub.value(d + "/output/0"), QByteArray("ON"));
        QCOMPARE(sub.value(d + "/input/1"), QByteArray("ON"));
        if (k >= flooding) {
            QCOMPARE(sub.value(d + "/counter/0"), QByteArray("1"));
            QCOMPARE(sub.value(d + "/counter/1"), QByteArray("2"));
            continue;
        }
        // Its own answers may count once the flood has paused a whole reply
        // timeout; a flood value never does.
        for (const auto& m : sub.messages())
            if (m.topic.startsWith(d + "/counter/"))
                QVERIFY2(m.payload == "20" || m.payload == "30", qPrintable(m.topic + " " + m.payload));
        const QByteArray line = "device f" + QByteArray::number(k)
            + " (127.0.0.1:" + QByteArray::number(devices[std::size_t(k)]->port())
            + "): sends counter replies nobody asked for: its counters are not published";
        QByteArrayList about;
        for (const QByteArray& l : bridge.log().split('\n'))
            if (l.contains("device f" + QByteArray::number(k) + " ")) about << l;
        // Rate-limited: one line, and a count of the rest, in each 10 s.
        const qsizetype lines = bridge.log().count(line);
        QVERIFY2(lines >= 1 && lines <= 1 + clock.elapsed() / 10000, about.join('\n').constData());
    }
}

// A burst of bad commands is one line, and a count when it is over;
// another kind of refusal has its own line. So is a device whose every
// round has an unreadable reply.
void tst_Bridge::logRateLimit()
{
    Simulator sim;
    QVERIFY(sim.start());
    // The reply to the first read has a value that is no number, the other two are in order. At an
    // interval of 100 ms this would be about ten log lines a second without a limit.
    FakeDevice garbled(FakeDevice::answering([](const QByteArray& line) -> QByteArray {
        if (line.startsWith("GET /output?")) return "output;x9";
        if (line.startsWith("GET /input?")) return "input;0";
        if (line.startsWith("GET /counter?")) return "counter;0;0";
        return {};
    }));
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(
        brokerSection(broker.port()) + deviceSection("d1", sim.port()) + deviceSection("d2", garbled.port(), {}, 100)));
    QVERIFY(bridge.waitForLog(": connected"));
    QProcess pub;
    // With -l mosquitto_pub sends each line of its input as a message of its own, so 200 commands
    // go over a single connection and come in quick succession.
    pub.start("mosquitto_pub",
        {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "zarvo/d1/output/0/set", "-l"});
    QVERIFY(pub.waitForStarted(waitMs));
    for (int k = 0; k < 200; ++k) pub.write("MAYBE\n");
    // The end of its input is what makes mosquitto_pub finish; without it the wait below would run
    // to its limit.
    pub.closeWriteChannel();
    QVERIFY(pub.waitForFinished(waitMs));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/nope/output/0/set", "ON"));
    // This refusal is of another kind and comes right after the burst, so it shows that the limit
    // on one kind of line does not hold back another.
    QVERIFY(bridge.waitForLog("refused: zarvo/nope/output/0/set: no such device here"));
    const QByteArray bad = "refused: zarvo/d1/output/0/set: the payload must be ON or OFF";
    QCOMPARE(bridge.log().count(bad), 1);
    // One of the 200 was logged in full, so 199 are left for the count, which comes once the burst
    // is over.
    QVERIFY2(bridge.waitForLog("refused: … and 199 more like it", 1, 15000), bridge.log().constData());
    QCOMPARE(bridge.log().count(bad), 1);
    const QByteArray d2 = "device d2 (127.0.0.1:" + QByteArray::number(garbled.port()) + "): ";
    QVERIFY2(bridge.waitForLog(d2 + "… and ", 1, 15000), bridge.log().constData());
    // One line for the 10 s before the count, whatever came after it.
    const QByteArray log = bridge.log();
    // Looks only at the part of the log before the count, as the next period may begin with a new
    // full line.
    QCOMPARE(log.left(log.indexOf(d2 + "… and ")).count(d2 + "unreadable reply '"), 1);
}

// <base>/bridge/stats/...: measured, not retained, every 10 s.
void tst_Bridge::statsTopics()
{
    Simulator sim;
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    // The second device has nothing listening on its port. It makes the total and the number
    // online differ, 2 and 1.
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port(), {}, 200)
        + deviceSection("gone", freePort(), {}, 200)));
    Subscriber state(broker.port(), "zarvo/d1/#");
    QVERIFY(state.waitFor("zarvo/d1/availability", "online"));
    Subscriber sub(broker.port(), "zarvo/bridge/stats/#");
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "ON"));
    // One good and one bad command, for the two command counters checked below.
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "MAYBE"));
    QVERIFY(state.waitFor("zarvo/d1/output/1", "ON"));
    const QByteArray s = "zarvo/bridge/stats/";
    // The other topics are read without further waiting once this one is there, so the check
    // relies on it being the last of its set. The 15 s cover a whole period of 10 s.
    QVERIFY(QTest::qWaitFor([&] { return sub.has(s + "publish_errors"); }, 15000));
    QCOMPARE(sub.value(s + "devices/total"), QByteArray("2"));
    QCOMPARE(sub.value(s + "devices/online"), QByteArray("1"));
    const double perSecond = sub.value(s + "rounds/per_second").toDouble();
    // One device polled every 200 ms makes 5 rounds a second. The range goes down to 3 because the
    // first period includes the start, when the device was not yet online.
    QVERIFY2(perSecond >= 3 && perSecond <= 5.5, sub.value(s + "rounds/per_second").constData());
    const double p50 = sub.value(s + "round_ms/p50").toDouble(), p99 = sub.value(s + "round_ms/p99").toDouble();
    // The median cannot be above the 99th percentile, and both have to be below the interval of
    // 200 ms, or the device could not keep its rate.
    QVERIFY2(p50 > 0 && p50 <= p99 && p99 < 200, qPrintable(QString("p50 %1, p99 %2").arg(p50).arg(p99)));
    QCOMPARE(sub.value(s + "commands/done"), QByteArray("1"));
    QCOMPARE(sub.value(s + "commands/refused"), QByteArray("1"));
    QCOMPARE(sub.value(s + "publish_errors"), QByteArray("0"));
    QVERIFY(!sub.value(s + "rounds/late").isEmpty());
    for (const auto& m : sub.messages()) QVERIFY2(!m.retained, m.topic.constData());
}

// The first column is shell syntax: ">&-" closes descriptor 1, "2>&-" closes 2 and "<&-" closes 0.
// The second lists the same descriptors as numbers, for the look into /proc.
void tst_Bridge::closedStandardDescriptors_data()
{
    QTest::addColumn<QString>("redirections"); // for sh, on the bridge's command
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdout") << ">&-" << QList<int>{1};
    QTest::newRow("stderr") << "2>&-" << QList<int>{2};
    QTest::newRow("all three") << "<&- >&- 2>&-" << QList<int>{0, 1, 2};
}

// Started with some of 0, 1, 2 closed, the bridge puts /dev/null there: no
// socket of its own (the broker's, a device's) may take one of them and get
// its log lines.
void tst_Bridge::closedStandardDescriptors()
{
    QFETCH(QString, redirections);
    QFETCH(QList<int>, closed);
    Simulator sim;
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.writeConfig(brokerSection(broker.port()) + deviceSection("d1", sim.port())));
    // The shell takes the program as $0 and the file as $1, so that neither path needs quoting
    // inside the command. exec puts the bridge in the place of the shell, which keeps the process
    // id: pid() is then the bridge's own.
    bridge.process().start(
        "sh", {"-c", "exec \"$0\" --config \"$1\" " + redirections, BRIDGE_PATH, bridge.configPath()});
    QVERIFY(bridge.process().waitForStarted(waitMs));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    // Both connections are open after these waits. A new socket gets the lowest free number, so if
    // 0, 1 or 2 had been left free, one of them would be taken by now.
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/input/0", "OFF"));
    for (const int fd : closed) {
        const QString path = QString("/proc/%1/fd/%2").arg(bridge.pid()).arg(fd);
        // A socket's link would read "socket:[...]", and a closed descriptor would have no link at
        // all.
        QCOMPARE(QFileInfo(path).symLinkTarget(), QString("/dev/null"));
    }
    QByteArray why;
    QVERIFY2(bridge.terminate(&why), why.constData());
}

namespace {

// A device that answers every round and notes on the monotonic clock (the
// bridge's too) when each round's first read came.
struct TimedDevice {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> rounds
        = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
    std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> switches
        = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
    FakeDevice device{FakeDevice::answering(
        [lock = lock, rounds = rounds, switches = switches](const QByteArray& line) -> QByteArray {
            if (line.startsWith("GET /output?")) {
                std::lock_guard held(*lock);
                rounds->push_back(std::chrono::steady_clock::now());
                return "output;0";
            }
            if (line.startsWith("GET /input?")) return "input;0";
            if (line.startsWith("GET /counter?")) return "counter;0;0";
            if (line.startsWith("GET /outputaccess0?")) {
                std::lock_guard held(*lock);
                switches->push_back(std::chrono::steady_clock::now());
                return line.contains("State=ON") ? "output;1" : "output;0";
            }
            return {};
        })};
    std::vector<std::chrono::steady_clock::time_point> switchTimes()
    {
        std::lock_guard held(*lock);
        return *switches;
    }
    std::vector<std::chrono::steady_clock::time_point> times()
    {
        std::lock_guard held(*lock);
        return *rounds;
    }
    bool roundsBeyond(std::size_t count)
    {
        return QTest::qWaitFor([&] { return times().size() >= count; }, waitMs);
    }
};

// How far after its place on the grid a round began: its id's hash picks
// one of the interval's 10 ms steps on the monotonic clock.
qint64 placeUs(const QByteArray& id, int intervalMs)
{
    const qint64 places = intervalMs / 10;
    return qint64(ZarvoBridge::slotBits(ZarvoBridge::deviceHash(id.toStdString())) % places) * 10000;
}

qint64 lateByUs(const QByteArray& id, std::chrono::steady_clock::time_point t, int intervalMs)
{
    const qint64 offset = placeUs(id, intervalMs);
    const qint64 us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const qint64 interval = qint64(intervalMs) * 1000;
    return ((us - offset) % interval + interval) % interval;
}

} // namespace

// Each device's rounds start at one place in its interval, the same after
// a reload that restarts it and after a restart of the bridge: a fleet
// that connects all at once is polled spread over the interval, not in one
// burst, and keeps that spread.
void tst_Bridge::roundsKeepTheirPlaces()
{
    constexpr int n = 6, intervalMs = 500;
    // Late by at most this much on a busy machine; a round locked to its
    // connect instead lands anywhere in the interval.
    constexpr qint64 slackUs = 60000;
    std::vector<std::unique_ptr<TimedDevice>> devices;
    for (int k = 0; k < n; ++k) devices.push_back(std::make_unique<TimedDevice>());
    Broker broker(dir());
    QVERIFY(broker.start());
    const auto config = [&](const QByteArray& firstName) {
        QByteArray toml = brokerSection(broker.port());
        for (int k = 0; k < n; ++k) {
            QByteArray section = deviceSection("g" + QByteArray::number(k), devices[k]->device.port(), {}, intervalMs);
            if (k == 0) section.replace("name = \"Device g0\"", "name = \"" + firstName + "\"");
            toml += section;
        }
        return toml;
    };
    // The rounds after the first of each connection (which waits for the
    // greeting's quiet, not for its place) are each at their place.
    const auto atTheirPlaces = [&](const char* when) {
        std::array<std::size_t, n> from;
        for (int k = 0; k < n; ++k) from[k] = devices[k]->times().size() + 1;
        for (int k = 0; k < n; ++k) {
            QVERIFY2(devices[k]->roundsBeyond(from[k] + 3), when);
            const auto times = devices[k]->times();
            for (std::size_t i = from[k]; i < times.size(); ++i) {
                const qint64 late = lateByUs("g" + QByteArray::number(k), times[i], intervalMs);
                QVERIFY2(late < slackUs || late > intervalMs * 1000 - 1000,
                    qPrintable(
                        QString("%1: device g%2's round %3 ms after its place").arg(when).arg(k).arg(late / 1000.0)));
            }
        }
    };
    auto bridge = std::make_unique<BridgeProcess>(dir());
    QVERIFY(bridge->start(config("Device g0")));
    Subscriber sub(broker.port(), "zarvo/+/availability");
    for (int k = 0; k < n; ++k) QVERIFY(sub.waitFor("zarvo/g" + QByteArray::number(k) + "/availability", "online"));
    atTheirPlaces("after the start");
    if (QTest::currentTestFailed()) return;

    // g0 changed: restarted by the reload, on a new connection.
    QVERIFY(bridge->writeConfig(config("Renamed g0")));
    bridge->signal(SIGHUP);
    QVERIFY(bridge->waitForLog("reload: 0 added, 0 removed, 1 changed, 5 unchanged"));
    atTheirPlaces("after SIGHUP");
    if (QTest::currentTestFailed()) return;

    QByteArray why;
    QVERIFY2(bridge->terminate(&why), why.constData());
    bridge = std::make_unique<BridgeProcess>(dir(), "again");
    QVERIFY(bridge->start(config("Renamed g0")));
    QVERIFY(bridge->waitForLog("started: 6 device(s)"));
    atTheirPlaces("after a restart");
}

// A command that comes while the bridge starts the rounds of a big fleet
// waits behind one slice of them, not behind the fleet: every device here
// has the same place, so each second begins with one burst of rounds, and
// the command is published a moment after the burst has begun.
// A /set waits behind at most one slice of rounds, however many are due:
// the loop reads the broker between slices. Ten thousand devices all share
// the target's place, so that every round of the fleet falls in the same
// moment as the target's own; the commands come at steps across the whole
// interval, so that several land in a burst wherever a bridge puts it.
void tst_Bridge::setDuringABurstOfRounds()
{
    constexpr int n = 10000, perFleet = 1000, intervalMs = 1000, commands = 40;
    // One slice of rounds, and the way from the publisher through the
    // broker, on a busy machine; the whole burst takes longer.
    constexpr qint64 boundUs = 20000;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || (files.rlim_max != RLIM_INFINITY && files.rlim_max < n + 1000))
        QSKIP(qPrintable(QString("a bridge of %1 devices needs %2 descriptors; this machine allows %3")
                             .arg(n)
                             .arg(n + 1000)
                             .arg(qulonglong(files.rlim_max))));
    const qint64 place = placeUs("target", intervalMs);
    QByteArrayList ids;
    for (int k = 0; ids.size() < n && k < 10000000; ++k) {
        const QByteArray id = "b" + QByteArray::number(k);
        if (placeUs(id, intervalMs) == place) ids << id;
    }
    QCOMPARE(ids.size(), n);
    // Simulators of a thousand devices each, every device on a port of its own.
    std::vector<std::unique_ptr<SimFleet>> fleets;
    for (int f = 0; f < n / perFleet; ++f) {
        auto& fleet = fleets.emplace_back(std::make_unique<SimFleet>());
        QVERIFY2(fleet->start(perFleet, {"--log-requests", "off"}), fleet->log().right(500).constData());
    }
    TimedDevice target;
    Broker broker(dir());
    QVERIFY(broker.start());
    // The target first: a bridge that starts each device's rounds at its
    // connect polls it as the burst begins.
    QByteArray toml = brokerSection(broker.port()) + "[homeassistant]\ndiscovery = false\n"
        + deviceSection("target", target.device.port(), {}, intervalMs);
    for (int k = 0; k < n; ++k) toml += deviceSection(ids[k], fleets[k / perFleet]->port(k % perFleet), {}, intervalMs);
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(toml));
    Subscriber sub(broker.port(), "zarvo/+/availability");
    QVERIFY(sub.waitFor("zarvo/target/availability", "online", 60000));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     for (const QByteArray& id : ids)
                         if (sub.value("zarvo/" + id + "/availability") != "online") return false;
                     return true;
                 },
                 60000),
        "not every device came online");
    // One connection to the broker for every command, so that each goes out
    // the moment the test writes it.
    QProcess publisher;
    publisher.start("mosquitto_pub",
        {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "zarvo/target/output/0/set", "-l"});
    QVERIFY(publisher.waitForStarted(waitMs));
    publisher.write("OFF\n");
    QVERIFY(QTest::qWaitFor([&] { return !target.switchTimes().empty(); }, waitMs));
    QVERIFY(target.roundsBeyond(target.times().size() + 2));

    // From the target's last round on, one command every 262 ms: over ten
    // intervals, their places fall about 25 ms apart all round it.
    const auto usOf = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    const qint64 first = usOf(target.times().back()) + 2 * qint64(intervalMs) * 1000 + 2000;
    std::vector<qint64> took;
    QString all;
    for (int k = 0; k < commands; ++k) {
        const qint64 at = first + k * 262000;
        const qint64 now = usOf(std::chrono::steady_clock::now());
        if (at - now > 60000) QTest::qWait(int((at - now) / 1000) - 50);
        // The last stretch without the event loop, which may wake late.
        for (int spins = 0; spins < 200000 && usOf(std::chrono::steady_clock::now()) < at; ++spins)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const std::size_t before = target.switchTimes().size();
        const auto sent = std::chrono::steady_clock::now();
        publisher.write(k % 2 ? "OFF\n" : "ON\n");
        QVERIFY(publisher.waitForBytesWritten(waitMs));
        QVERIFY(QTest::qWaitFor([&] { return target.switchTimes().size() > before; }, waitMs));
        const qint64 us = usOf(target.switchTimes()[before]) - usOf(sent);
        took.push_back(us);
        all += QString::number((at - first + 2000) / 1000 % intervalMs)
            + " ms after a round: " + QString::number(us / 1000.0) + " ms; ";
    }
    qInfo("from /set to the device's switch line: %s", qPrintable(all));
    std::sort(took.begin(), took.end());
    // Two commands may meet stalls of the machine's; a burst that holds the
    // loop delays every command that falls in it.
    QVERIFY2(took[took.size() - 3] < boundUs, qPrintable("from /set to the device's switch line: " + all));
    publisher.closeWriteChannel();
    publisher.waitForFinished(waitMs);
}

// A main function with a QCoreApplication: the processes, sockets and timers need its event loop,
// but no display.
QTEST_GUILESS_MAIN(tst_Bridge)
#include "tst_Bridge.moc"
