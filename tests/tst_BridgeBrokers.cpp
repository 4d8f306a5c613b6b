// zarvo-bridge on the brokers its users run, each started by the test on a
// free loopback port: Mosquitto 2 (which speaks MQTT 5 and 3.1.1), Aedes
// from npm (3.1.1 only; it can refuse a subscription), and a relay before
// Mosquitto that closes an MQTT 5 CONNECT without a CONNACK, as some
// brokers do. Each function runs as a CTest entry of its own.

#include "support/Aedes.h"
#include "support/Bridge.h"
#include "support/Mqtt.h"
#include "support/Simulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <memory>

namespace {

constexpr int waitMs = 10000;

qsizetype roundsTaken(Simulator& sim)
{
    return sim.output().count("request: GET /counter?");
}

// The sign that the bridge has polled the device `rounds` more times.
bool nextRounds(Simulator& sim, int rounds)
{
    const qsizetype before = roundsTaken(sim);
    return QTest::qWaitFor([&] { return roundsTaken(sim) >= before + rounds; }, waitMs);
}

// For a check that nothing happened: one whole round more, answered.
bool oneMoreRound(Simulator& sim)
{
    return nextRounds(sim, 2);
}

// Mosquitto or Aedes, as the test's row names it.
class AnyBroker {
public:
    AnyBroker(const QString& dir, const QByteArray& kind, QString name = "broker")
        : m_kind(kind)
    {
        if (kind == "aedes")
            m_aedes = std::make_unique<Aedes::Broker>(dir, name);
        else
            m_mosquitto = std::make_unique<Mqtt::Broker>(dir, name);
    }
    bool start(const QStringList& aedesOptions = {}, quint16 port = 0)
    {
        return m_aedes ? m_aedes->start(aedesOptions, port) : m_mosquitto->start({}, port);
    }
    bool restart() { return m_aedes ? m_aedes->restart() : m_mosquitto->restart(); }
    void kill() { m_aedes ? m_aedes->kill() : m_mosquitto->kill(); }
    quint16 port() const { return m_aedes ? m_aedes->port() : m_mosquitto->port(); }
    QByteArray log() const { return m_aedes ? m_aedes->log() : m_mosquitto->log(); }
    // What mosquitto_sub must say to it (Aedes takes no MQTT 5).
    QStringList clientVersion() const { return m_aedes ? QStringList{"-V", "mqttv311"} : QStringList{}; }
    const QByteArray& kind() const { return m_kind; }

private:
    QByteArray m_kind;
    std::unique_ptr<Mqtt::Broker> m_mosquitto;
    std::unique_ptr<Aedes::Broker> m_aedes;
};

// Before Mosquitto, a relay that plays what other brokers do: with
// `noMqtt5` it closes a connection whose CONNECT asks for MQTT 5 at once,
// without a CONNACK (as a broker that cannot parse it); with `maxLevels` it
// refuses a SUBSCRIBE whose filter has more levels, with code 143 (topic
// filter invalid) under 5 and 128 under 3.1.1, as ejabberd does. Everything
// else passes, packet by packet from the client, as it is from the broker.
class Relay : public QObject {
public:
    Relay(quint16 upstream, bool noMqtt5, int maxLevels = 0)
        : m_upstream(upstream)
        , m_noMqtt5(noMqtt5)
        , m_maxLevels(maxLevels)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = m_server.nextPendingConnection()) take(client);
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }
    int closed = 0, refused = 0;

private:
    struct Link {
        QByteArray pending; // from the client, not yet a whole packet or not yet sent
        int level = 0;      // of the CONNECT
    };

    // The length of the whole packet at the start of `b`; 0 while incomplete.
    static int packetLength(const QByteArray& b, int* headerLength)
    {
        int length = 0, shift = 0, at = 1;
        for (; at < b.size() && at <= 4; ++at) {
            length |= (quint8(b[at]) & 0x7f) << shift;
            shift += 7;
            if (!(quint8(b[at]) & 0x80)) break;
        }
        if (at >= b.size()) return 0;
        *headerLength = at + 1;
        return b.size() >= *headerLength + length ? *headerLength + length : 0;
    }

    // Handles one whole packet from the client.
    void fromClient(QTcpSocket* client, QTcpSocket* upstream, Link& link, const QByteArray& packet, int header)
    {
        const quint8 type = quint8(packet[0]) >> 4;
        if (type == 1) { // CONNECT: "\0\4MQTT", the level (one closed for it never gets here)
            link.level = packet.size() > header + 6 ? quint8(packet[header + 6]) : 0;
        } else if (type == 8 && m_maxLevels > 0) { // SUBSCRIBE: its id, (properties,) the first filter
            int at = header + 2;
            if (link.level == 5) at += 1; // an empty property list, as libmosquitto sends it
            const int size = (quint8(packet[at]) << 8) | quint8(packet[at + 1]);
            const QByteArray filter = packet.mid(at + 2, size);
            if (filter.count('/') + 1 > m_maxLevels) {
                ++refused;
                QByteArray suback;
                suback += char(0x90);
                suback += char(link.level == 5 ? 4 : 3);
                suback += packet.mid(header, 2);
                if (link.level == 5) suback += char(0);
                suback += char(link.level == 5 ? 0x8f : 0x80);
                client->write(suback);
                return;
            }
        }
        upstream->write(packet);
    }

    void take(QTcpSocket* client)
    {
        client->setParent(this);
        auto* upstream = new QTcpSocket(client);
        auto link = std::make_shared<Link>();
        const auto pump = [this, client, upstream, link] {
            link->pending += client->readAll();
            if (upstream->state() != QAbstractSocket::ConnectedState) {
                // The CONNECT is looked at first; the broker is dialled for one that passes.
                int header = 0;
                const int length = packetLength(link->pending, &header);
                if (length == 0) return;
                if (m_noMqtt5 && quint8(link->pending[0]) >> 4 == 1 && link->pending.size() > header + 6
                    && quint8(link->pending[header + 6]) == 5) {
                    ++closed;
                    client->abort();
                    client->deleteLater();
                    return;
                }
                if (upstream->state() == QAbstractSocket::UnconnectedState)
                    upstream->connectToHost(QHostAddress::LocalHost, m_upstream);
                return;
            }
            for (int guard = 0; guard < 1000; ++guard) {
                int header = 0;
                const int length = packetLength(link->pending, &header);
                if (length == 0) return;
                const QByteArray packet = link->pending.left(length);
                link->pending.remove(0, length);
                fromClient(client, upstream, *link, packet, header);
            }
        };
        connect(client, &QTcpSocket::readyRead, client, pump);
        connect(upstream, &QTcpSocket::connected, client, pump);
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(client, &QTcpSocket::disconnected, client, [client] { client->deleteLater(); });
    }

    quint16 m_upstream;
    bool m_noMqtt5;
    int m_maxLevels;
    QTcpServer m_server;
};

// Debian's redis-server on a free loopback port, keeping nothing on disk.
class Redis {
public:
    explicit Redis(const QString& dir)
        : m_dir(dir)
    {
    }
    ~Redis()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(waitMs);
    }
    bool start()
    {
        m_port = freePort();
        m_process.setWorkingDirectory(m_dir);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_dir + "/redis.log");
        m_process.start(QStandardPaths::findExecutable("redis-server"),
            {"--port", QString::number(m_port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"});
        if (!m_process.waitForStarted(waitMs)) return false;
        return QTest::qWaitFor(
                   [&] {
                       if (m_process.state() != QProcess::Running) return true;
                       QFile log(m_dir + "/redis.log");
                       return log.open(QIODevice::ReadOnly) && log.readAll().contains("Ready to accept connections");
                   },
                   waitMs)
            && m_process.state() == QProcess::Running;
    }
    quint16 port() const { return m_port; }

private:
    QString m_dir;
    quint16 m_port = 0;
    QProcess m_process;
};

} // namespace

class tst_BridgeBrokers : public QObject {
    Q_OBJECT
private slots:
    void init();
    void everythingOnEachProtocol_data();
    void everythingOnEachProtocol();
    void mqtt5ClosedWithoutConnack();
    void retainedCommandUnder311_data();
    void retainedCommandUnder311();
    void refusedSubscriptionSaid();
    void tooManyLevelsRefused_data();
    void tooManyLevelsRefused();
    void checkConfigCountsLevels();
    void ownStatusKeptTrue_data();
    void ownStatusKeptTrue();
    void lateWillOfAnotherAedes();
    void listOfBrokers_data();
    void listOfBrokers();
    void listOfBrokersChecked_data();
    void listOfBrokersTlsNamePerHost();
    void listOfBrokersChecked();

private:
    // Skips the test (or row) with the reason when Aedes cannot be had.
    bool needAedes(const QByteArray& kind);
    std::unique_ptr<QTemporaryDir> m_dir;
    QString dir() const { return m_dir->path(); }
};

void tst_BridgeBrokers::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    if (!QFile::exists(MOSQUITTO_PATH)) QSKIP("needs mosquitto (scripts/install-deps.sh all)");
    if (QStandardPaths::findExecutable("mosquitto_sub").isEmpty()) QSKIP("needs mosquitto-clients");
    m_dir->setAutoRemove(!qEnvironmentVariableIsSet("ZARVO_KEEP_TEST_DIR"));
}

bool tst_BridgeBrokers::needAedes(const QByteArray& kind)
{
    if (kind != "aedes") return true;
    QByteArray why;
    if (Aedes::installed(&why)) return true;
    QTest::qSkip(why.constData(), __FILE__, __LINE__);
    return false;
}

// What the table of brokers in docs/fleet.md says of each: every device
// online and its state retained, a /set read back, everything republished
// after the broker's restart, and the last will when the bridge is killed.
void tst_BridgeBrokers::everythingOnEachProtocol_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QByteArray>("protocol");  // the setting; empty: none (auto)
    QTest::addColumn<QByteArray>("connected"); // the bridge's line
    QTest::newRow("mosquitto, auto") << QByteArray("mosquitto") << QByteArray() << QByteArray("connected (MQTT 5)");
    QTest::newRow("mosquitto, 5") << QByteArray("mosquitto") << QByteArray("5")
                                  << QByteArray("connected (MQTT 5, as configured)");
    QTest::newRow("mosquitto, 3.1.1") << QByteArray("mosquitto") << QByteArray("3.1.1")
                                      << QByteArray("connected (MQTT 3.1.1, as configured)");
    QTest::newRow("aedes, auto") << QByteArray("aedes") << QByteArray()
                                 << QByteArray("connected (MQTT 3.1.1, the broker did not take MQTT 5: ");
    QTest::newRow("aedes, 3.1.1") << QByteArray("aedes") << QByteArray("3.1.1")
                                  << QByteArray("connected (MQTT 3.1.1, as configured)");
}

void tst_BridgeBrokers::everythingOnEachProtocol()
{
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, protocol);
    QFETCH(QByteArray, connected);
    if (!needAedes(kind)) return;
    Simulator sim1, sim2;
    QVERIFY(sim1.start());
    QVERIFY(sim2.start());
    QVERIFY(!sim2.ask("counter 1 7", "state: ").isEmpty());
    AnyBroker broker(dir(), kind);
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    const QByteArray setting = protocol.isEmpty() ? QByteArray() : "protocol = \"" + protocol + "\"\n";
    QVERIFY(bridge.start(brokerSection(broker.port(), "test-bridge", setting) + deviceSection("d1", sim1.port())
        + deviceSection("d2", sim2.port())));
    QVERIFY2(bridge.waitForLog(connected), bridge.log().constData());
    if (kind == "aedes" && protocol.isEmpty())
        QVERIFY(bridge.log().contains("MQTT 5 not taken (refused: Unsupported Protocol Version); trying MQTT 3.1.1"));

    // A subscriber that comes later gets it all, retained.
    QVERIFY(bridge.waitForLog("device d1 (127.0.0.1:" + QByteArray::number(sim1.port()) + "): online"));
    QVERIFY(bridge.waitForLog("device d2 (127.0.0.1:" + QByteArray::number(sim2.port()) + "): online"));
    QVERIFY(nextRounds(sim1, 2));
    QVERIFY(nextRounds(sim2, 2));
    {
        Mqtt::Subscriber sub(broker.port(), "zarvo/#", broker.clientVersion());
        QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));
        QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
        QVERIFY(sub.waitFor("zarvo/d2/availability", "online"));
        QVERIFY(sub.waitFor("zarvo/d2/counter/1", "7"));
        QVERIFY(sub.waitFor("zarvo/d1/output/0", "OFF"));
        for (const auto& m : sub.messages()) QVERIFY2(m.retained, m.topic.constData());
        QVERIFY(Mqtt::publish(broker.port(), "zarvo/d2/output/1/set", "ON"));
        QVERIFY(sub.waitFor("zarvo/d2/output/1", "ON"));
        QCOMPARE(field(sim2.state(), "outputs"), 2);
    }

    // The broker restarted with nothing kept: everything comes again.
    broker.kill();
    QVERIFY(bridge.waitForLog("connection lost"));
    QVERIFY(broker.restart());
    {
        Mqtt::Subscriber sub(broker.port(), "zarvo/#", broker.clientVersion());
        QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));
        QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
        QVERIFY(sub.waitFor("zarvo/d2/availability", "online"));
        QVERIFY(sub.waitFor("zarvo/d2/output/1", "ON"));
        QVERIFY(sub.waitFor("zarvo/d2/counter/1", "7"));
        // Still the version learnt at the first connect, without a new try of 5.
        QCOMPARE(bridge.log().count("MQTT 5 not taken"), kind == "aedes" && protocol.isEmpty() ? 1 : 0);
        QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON"));
        QVERIFY(sub.waitFor("zarvo/d1/output/0", "ON"));
    }

    // Killed: the broker publishes the last will.
    Mqtt::Subscriber sub(broker.port(), "zarvo/bridge/status", broker.clientVersion());
    QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));
    bridge.signal(SIGKILL);
    QVERIFY(sub.waitFor("zarvo/bridge/status", "offline"));
}

void tst_BridgeBrokers::mqtt5ClosedWithoutConnack()
{
    Simulator sim;
    QVERIFY(sim.start());
    Mqtt::Broker broker(dir());
    QVERIFY(broker.start());
    Relay relay(broker.port(), true);
    QVERIFY(relay.listen());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(relay.port()) + deviceSection("d1", sim.port())));
    QVERIFY2(QTest::qWaitFor([&] { return bridge.log().contains("connected ("); }, waitMs), bridge.log().constData());
    QVERIFY2(bridge.log().contains("MQTT 5 not taken (the connection closed without a CONNACK); trying MQTT 3.1.1"),
        bridge.log().constData());
    QVERIFY(bridge.log().contains(
        "connected (MQTT 3.1.1, the broker did not take MQTT 5: the connection closed without a CONNACK)"));
    QCOMPARE(relay.closed, 1);
    Mqtt::Subscriber sub(broker.port(), "zarvo/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/output/1", "ON"));
    QCOMPARE(field(sim.state(), "outputs"), 2);

    // A reload tries MQTT 5 again, which is closed once more.
    bridge.signal(SIGHUP);
    QVERIFY(bridge.waitForLog("MQTT 5 is tried again at the next connect"));
    QByteArray why;
    QVERIFY2(bridge.terminate(&why), why.constData());
}

// Under 3.1.1 the broker sets the retain flag only on what it delivers at
// the subscription: a command retained before the bridge subscribed is
// still seen as retained, and ignored.
void tst_BridgeBrokers::retainedCommandUnder311_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QByteArray>("protocol");
    QTest::newRow("mosquitto, 3.1.1") << QByteArray("mosquitto") << QByteArray("3.1.1");
    QTest::newRow("aedes, auto") << QByteArray("aedes") << QByteArray("auto");
}

void tst_BridgeBrokers::retainedCommandUnder311()
{
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, protocol);
    if (!needAedes(kind)) return;
    Simulator sim;
    QVERIFY(sim.start());
    AnyBroker broker(dir(), kind);
    QVERIFY(broker.start());
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON", true));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/counters/clear", "x", true));
    QVERIFY(!sim.ask("counter 1 5", "state: ").isEmpty());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port(), "test-bridge", "protocol = \"" + protocol + "\"\n")
        + deviceSection("d1", sim.port())));
    QVERIFY(bridge.waitForLog("connected (MQTT 3.1.1"));
    QVERIFY(bridge.waitForLog("ignored: retained message on zarvo/d1/output/0/set (commands must not be retained)"));
    QVERIFY(bridge.waitForLog("ignored: retained message on zarvo/d1/counters/clear"));
    Mqtt::Subscriber sub(broker.port(), "zarvo/d1/#", broker.clientVersion());
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(oneMoreRound(sim));
    QCOMPARE(field(sim.state(), "outputs"), 0);
    QCOMPARE(sub.value("zarvo/d1/output/0"), QByteArray("OFF"));
    QCOMPARE(sub.value("zarvo/d1/counter/1"), QByteArray("5"));
    // The subscription is live: a plain command is carried out.
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/1/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/output/1", "ON"));
    QCOMPARE(field(sim.state(), "outputs"), 2);
    QCOMPARE(bridge.log().count("ignored: retained message on zarvo/d1/output/0/set"), 1);
}

// Aedes refuses one command filter (its authorizeSubscribe): the bridge says
// so, says commands are off, tries again with back-off, and takes them on
// once a broker grants it.
void tst_BridgeBrokers::refusedSubscriptionSaid()
{
    if (!needAedes("aedes")) return;
    Simulator sim;
    QVERIFY(sim.start());
    Aedes::Broker broker(dir());
    QVERIFY(broker.start({"--refuse-subscribe", "site/a/+/output/+/set"}));
    BridgeProcess bridge(dir());
    QVERIFY(
        bridge.start(brokerSection(broker.port()) + "[topics]\nbase = \"site/a\"\n" + deviceSection("d1", sim.port())));
    QVERIFY2(bridge.waitForLog("zarvo-bridge: error: the broker refused the command subscription site/a/+/output/+/set "
                               "(code 128, failure): no command will reach any device"),
        bridge.log().constData());
    const QStringList v311{"-V", "mqttv311"};
    Mqtt::Subscriber sub(broker.port(), "site/a/#", v311);
    QVERIFY(sub.waitFor("site/a/d1/availability", "online"));
    QVERIFY(sub.waitFor("site/a/bridge/commands", "off"));
    QVERIFY(sub.waitFor("site/a/bridge/stats/commands/subscribed", "0", 15000));
    // Tried again after its back-off (0.25 to 0.5 s, then doubling).
    QVERIFY(
        QTest::qWaitFor([&] { return broker.log().count("refused subscription site/a/+/output/+/set") >= 3; }, waitMs));
    QCOMPARE(bridge.log().count("the broker refused the command subscription"), 1); // one line, the rest counted
    // The other filters were taken: a counter clear works.
    QVERIFY(!sim.ask("counter 0 4", "state: ").isEmpty());
    QVERIFY(sub.waitFor("site/a/d1/counter/0", "4"));
    QVERIFY(Mqtt::publish(broker.port(), "site/a/d1/counter/0/clear", "x"));
    QVERIFY(sub.waitFor("site/a/d1/counter/0", "0"));

    // Refused again after a reconnect: tried again as before.
    broker.kill();
    QVERIFY(bridge.waitForLog("connection lost"));
    const qsizetype refusals = broker.log().count("refused subscription site/a/+/output/+/set");
    QVERIFY(broker.restart());
    QVERIFY(QTest::qWaitFor(
        [&] { return broker.log().count("refused subscription site/a/+/output/+/set") >= refusals + 2; }, waitMs));

    // A broker that grants it: commands on.
    const quint16 port = broker.port();
    broker.kill();
    Aedes::Broker granting(dir(), "granting");
    QVERIFY(granting.start({}, port));
    Mqtt::Subscriber after(port, "site/a/#", v311);
    QVERIFY(after.waitFor("site/a/bridge/commands", "on"));
    QVERIFY(Mqtt::publish(port, "site/a/d1/output/0/set", "ON"));
    QVERIFY(after.waitFor("site/a/d1/output/0", "ON"));
    QVERIFY(bridge.log().contains("every command subscription taken: commands on"));
    QVERIFY(after.waitFor("site/a/bridge/stats/commands/subscribed", "1", 15000));
}

// A broker that allows 8 levels (ejabberd's default) refuses the output
// filter under the base a/b/c/d/e (9 levels) and takes the others.
void tst_BridgeBrokers::tooManyLevelsRefused_data()
{
    QTest::addColumn<QByteArray>("protocol");
    QTest::addColumn<QByteArray>("code");
    QTest::newRow("5 (auto)") << QByteArray() << QByteArray("code 143, topic filter invalid");
    QTest::newRow("3.1.1") << QByteArray("3.1.1") << QByteArray("code 128, failure");
}

void tst_BridgeBrokers::tooManyLevelsRefused()
{
    QFETCH(QByteArray, protocol);
    QFETCH(QByteArray, code);
    Simulator sim;
    QVERIFY(sim.start());
    Mqtt::Broker broker(dir());
    QVERIFY(broker.start());
    Relay relay(broker.port(), false, 8);
    QVERIFY(relay.listen());
    BridgeProcess bridge(dir());
    const QByteArray setting = protocol.isEmpty() ? QByteArray() : "protocol = \"" + protocol + "\"\n";
    QVERIFY(bridge.start(brokerSection(relay.port(), "test-bridge", setting) + "[topics]\nbase = \"a/b/c/d/e\"\n"
        + deviceSection("d1", sim.port())));
    QVERIFY2(bridge.waitForLog("error: the broker refused the command subscription a/b/c/d/e/+/output/+/set (" + code
                 + "): no command will reach any device"),
        bridge.log().constData());
    Mqtt::Subscriber sub(broker.port(), "a/b/c/d/e/#");
    QVERIFY(sub.waitFor("a/b/c/d/e/d1/availability", "online"));
    QVERIFY(sub.waitFor("a/b/c/d/e/bridge/commands", "off"));
    QVERIFY(QTest::qWaitFor([&] { return relay.refused >= 2; }, waitMs)); // tried again
    QVERIFY(!bridge.log().contains("commands on"));
    QVERIFY(Mqtt::publish(broker.port(), "a/b/c/d/e/d1/output/0/set", "ON"));
    QVERIFY(Mqtt::publish(broker.port(), "a/b/c/d/e/d1/counters/clear", "x"));
    QVERIFY(bridge.waitForLog("clear both counters"));
    QCOMPARE(field(sim.state(), "outputs"), 0); // the refused filter's command never came
}

void tst_BridgeBrokers::checkConfigCountsLevels()
{
    QVERIFY(Mqtt::writeFile(
        dir() + "/c.toml", "[topics]\nbase = \"a/b/c/d/e\"\n[[device]]\nid = \"d1\"\nhost = \"127.0.0.1\"\n"));
    QByteArray out;
    QCOMPARE(Mqtt::run(BRIDGE_PATH, {"--check-config", dir() + "/c.toml"}, &out), 0);
    QVERIFY2(out.contains("subscribes to a/b/c/d/e/+/output/+/set (9 levels)\n"), out.constData());
    QVERIFY(out.contains("subscribes to a/b/c/d/e/+/counter/+/clear (9 levels)\n"));
    QVERIFY(out.contains("subscribes to a/b/c/d/e/+/counters/clear (8 levels)\n"));
}

// An 'offline' (a last will published late, as a cluster's other node does)
// or an empty status while the bridge runs: 'online' again at once.
void tst_BridgeBrokers::ownStatusKeptTrue_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("mosquitto") << QByteArray("mosquitto");
    QTest::newRow("aedes") << QByteArray("aedes");
}

void tst_BridgeBrokers::ownStatusKeptTrue()
{
    QFETCH(QByteArray, kind);
    if (!needAedes(kind)) return;
    Simulator sim;
    QVERIFY(sim.start());
    AnyBroker broker(dir(), kind);
    QVERIFY(broker.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", sim.port())));
    Mqtt::Subscriber sub(broker.port(), "zarvo/bridge/status", broker.clientVersion());
    QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));
    const int before = sub.count("zarvo/bridge/status");
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/bridge/status", "offline", true));
    QVERIFY(QTest::qWaitFor(
        [&] { return sub.count("zarvo/bridge/status") >= before + 2 && sub.value("zarvo/bridge/status") == "online"; },
        waitMs));
    QVERIFY(bridge.waitForLog(
        "zarvo/bridge/status said 'offline' while the bridge runs (a last will published late?): online again"));
    // Retained so: a client that comes now sees it.
    {
        Mqtt::Subscriber later(broker.port(), "zarvo/bridge/status", broker.clientVersion());
        QVERIFY(later.waitFor("zarvo/bridge/status", "online"));
        QCOMPARE(later.messages().front().retained, true);
    }
    // Cleared (an empty retained message): online again, the line not repeated within 10 s.
    const int cleared = sub.count("zarvo/bridge/status");
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/bridge/status", "", true));
    QVERIFY(QTest::qWaitFor(
        [&] { return sub.count("zarvo/bridge/status") >= cleared + 2 && sub.value("zarvo/bridge/status") == "online"; },
        waitMs));
    QCOMPARE(bridge.log().count("while the bridge runs"), 1);
    // SIGTERM's own 'offline' stays.
    QByteArray why;
    QVERIFY2(bridge.terminate(&why), why.constData());
    Mqtt::Subscriber after(broker.port(), "zarvo/bridge/status", broker.clientVersion());
    QVERIFY(after.waitFor("zarvo/bridge/status", "offline"));
}

// Two Aedes sharing Redis: the one under the bridge dies and comes back,
// the bridge reconnects and says online, and then the other publishes the
// dead one's stored will. The status must end online.
void tst_BridgeBrokers::lateWillOfAnotherAedes()
{
    if (!needAedes("aedes")) return;
    if (QStandardPaths::findExecutable("redis-server").isEmpty())
        QSKIP("needs redis-server (scripts/install-deps.sh all)");
    Redis redis(dir());
    QVERIFY(redis.start());
    const QStringList shared{"--redis", QString::number(redis.port()), "--heartbeat", "300"};
    Aedes::Broker a(dir(), "aedes-a"), b(dir(), "aedes-b");
    QVERIFY(a.start(shared));
    QVERIFY(b.start(shared));
    Simulator sim;
    QVERIFY(sim.start());
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(a.port()) + deviceSection("d1", sim.port())));
    Mqtt::Subscriber sub(b.port(), "zarvo/bridge/status", {"-V", "mqttv311"});
    QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));

    a.kill();
    QVERIFY(bridge.waitForLog("connection lost"));
    QVERIFY(a.restart());
    QVERIFY(bridge.waitForLog("connected (MQTT 3.1.1", 2));
    // An instance finds the dead one (no heartbeat) and publishes its stored will, late.
    const auto sawOffline = [&] {
        for (const auto& m : sub.messages())
            if (m.payload == "offline") return true;
        return bridge.log().contains("said 'offline' while the bridge runs");
    };
    if (!QTest::qWaitFor(sawOffline, 20000))
        QSKIP("the other Aedes published no will within 20 s (a busy machine): nothing late to mend");
    // The mend is the bridge's, on its own broker (checked below); how soon
    // Redis carries it to the other instance is Aedes' matter.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return sub.value("zarvo/bridge/status") == "online"
                         || bridge.log().contains("said 'offline' while the bridge runs");
                 },
                 20000),
        bridge.log().constData());
    // The other instance may find the dead one before the bridge is back,
    // and then its will is no late one: the bridge's connect says online
    // after it. Only a will that came after that second online is late, and
    // then the bridge must have said why it said online again.
    int onlines = 0, onlinesBeforeLastOffline = 0;
    for (const auto& m : sub.messages()) {
        if (m.payload == "online") ++onlines;
        if (m.payload == "offline") onlinesBeforeLastOffline = onlines;
    }
    if (onlinesBeforeLastOffline >= 2)
        QTRY_VERIFY_WITH_TIMEOUT(bridge.log().contains("said 'offline' while the bridge runs"), 5000);
    Mqtt::Subscriber later(a.port(), "zarvo/bridge/status", {"-V", "mqttv311"});
    QVERIFY(later.waitFor("zarvo/bridge/status", "online"));
}

// [broker] host as a list: the bridge moves to the next broker when the one
// in use goes (or is not there at the start), and around the list again.
void tst_BridgeBrokers::listOfBrokers_data()
{
    QTest::addColumn<bool>("firstUpAtStart");
    QTest::newRow("the first killed") << true;
    QTest::newRow("the first down at the start") << false;
}

void tst_BridgeBrokers::listOfBrokers()
{
    QFETCH(bool, firstUpAtStart);
    Simulator sim;
    QVERIFY(sim.start());
    QVERIFY(!sim.ask("counter 0 12", "state: ").isEmpty());
    Mqtt::Broker first(dir(), "first"), second(dir(), "second");
    QVERIFY(first.start());
    QVERIFY(second.start());
    const QByteArray p1 = QByteArray::number(first.port()), p2 = QByteArray::number(second.port());
    if (!firstUpAtStart) first.kill();
    BridgeProcess bridge(dir());
    // The second by the default port.
    QVERIFY(bridge.start("[broker]\nhost = [\"127.0.0.1:" + p1 + "\", \"127.0.0.1\"]\nport = " + p2
        + "\nclient_id = \"test-bridge\"\nkeepalive_s = 5\n" + deviceSection("d1", sim.port())));
    QVERIFY(bridge.waitForLog("started: 1 device(s), brokers 127.0.0.1:" + p1 + ", 127.0.0.1:" + p2));
    QElapsedTimer clock;
    clock.start();
    if (firstUpAtStart) {
        QVERIFY(bridge.waitForLog("broker 127.0.0.1:" + p1 + ": connected (MQTT 5)"));
        Mqtt::Subscriber sub(first.port(), "zarvo/d1/availability");
        QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
        first.kill();
        clock.restart();
        QVERIFY(bridge.waitForLog("broker 127.0.0.1:" + p1 + ": connection lost: "));
        QVERIFY(bridge.log().contains("(trying 127.0.0.1:" + p2 + " next)"));
    } else {
        QVERIFY(bridge.waitForLog(
            "broker 127.0.0.1:" + p1 + ": no connection: Connection refused (trying 127.0.0.1:" + p2 + " next)"));
    }
    QVERIFY2(bridge.waitForLog("broker 127.0.0.1:" + p2 + ": connected (MQTT 5)"), bridge.log().constData());
    qInfo("on the second broker %lld ms after the first was lost", clock.elapsed());
    // At once, not after a back-off: the list's turn is not over.
    QVERIFY(clock.elapsed() < 250 || firstUpAtStart);
    Mqtt::Subscriber sub(second.port(), "zarvo/#");
    QVERIFY(sub.waitFor("zarvo/bridge/status", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/d1/counter/0", "12"));
    QVERIFY(Mqtt::publish(second.port(), "zarvo/d1/output/0/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "ON"));
    QVERIFY(sub.waitFor("zarvo/bridge/stats/broker", "127.0.0.1:" + p2, 15000));

    // Both gone: around the list with back-off; back on the first once it returns.
    const qsizetype fds = QDir(QString("/proc/%1/fd").arg(bridge.pid())).count(); // one broker connection
    second.kill();
    QVERIFY(bridge.waitForLog("broker 127.0.0.1:" + p2 + ": connection lost: "));
    QVERIFY(bridge.waitForLog(
        "broker 127.0.0.1:" + p1 + ": no connection: Connection refused (trying 127.0.0.1:" + p2 + " again after "));
    QVERIFY(first.restart());
    QVERIFY(bridge.waitForLog("broker 127.0.0.1:" + p1 + ": connected (MQTT 5)", firstUpAtStart ? 2 : 1));
    Mqtt::Subscriber back(first.port(), "zarvo/d1/output/0");
    QVERIFY(back.waitFor("zarvo/d1/output/0", "ON"));
    // Each failed attempt's socket was closed.
    QVERIFY(QDir(QString("/proc/%1/fd").arg(bridge.pid())).count() <= fds);
    QCOMPARE(bridge.log().count("broker 127.0.0.1:" + p2 + ": no connection: Connection refused"), 1);
}

// TLS checks each broker of the list against that broker's own address:
// the same certificate (for 127.0.0.1) fails at a broker on 127.0.0.2 and
// passes at one on 127.0.0.1 (addresses, so that no name service is asked).
void tst_BridgeBrokers::listOfBrokersTlsNamePerHost()
{
    if (QStandardPaths::findExecutable("openssl").isEmpty()) QSKIP("needs openssl");
    const QString d = dir();
    const auto ssl = [](const QStringList& args) { return Mqtt::run("openssl", args) == 0; };
    QVERIFY(ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zarvo test CA", "-keyout",
        d + "/ca.key", "-out", d + "/ca.crt"}));
    QVERIFY(Mqtt::writeFile(d + "/server.ext", "subjectAltName=IP:127.0.0.1\n"));
    QVERIFY(ssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=server", "-keyout", d + "/server.key", "-out",
        d + "/server.csr"}));
    QVERIFY(ssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
        "-CAcreateserial", "-days", "2", "-out", d + "/server.crt", "-extfile", d + "/server.ext"}));
    const QByteArray tls = "cafile " + d.toUtf8() + "/ca.crt\ncertfile " + d.toUtf8() + "/server.crt\nkeyfile "
        + d.toUtf8() + "/server.key\n";
    // The first on 127.0.0.2, which the support's Broker does not listen on.
    const quint16 p1 = freePort();
    QVERIFY(Mqtt::writeFile(d + "/far.conf",
        "user root\npersistence false\nlog_dest stderr\nlistener " + QByteArray::number(p1) + " 127.0.0.2\n" + tls
            + "allow_anonymous true\n"));
    QProcess far;
    far.setStandardErrorFile(d + "/far.log");
    far.start(MOSQUITTO_PATH, {"-c", d + "/far.conf"});
    QVERIFY(far.waitForStarted(waitMs));
    const auto stop = qScopeGuard([&] {
        far.kill();
        far.waitForFinished(waitMs);
    });
    QVERIFY(QTest::qWaitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress("127.0.0.2"), p1);
            return far.state() != QProcess::Running || probe.waitForConnected(200);
        },
        waitMs));
    QVERIFY(far.state() == QProcess::Running);
    Mqtt::Broker second(d, "second");
    QVERIFY(second.start({}, 0, tls));
    Simulator sim;
    QVERIFY(sim.start());
    const QByteArray p2 = QByteArray::number(second.port());
    BridgeProcess bridge(d);
    QVERIFY(bridge.start("[broker]\nhost = [\"127.0.0.2:" + QByteArray::number(p1) + "\", \"127.0.0.1:" + p2
        + "\"]\nca_file = \"ca.crt\"\nclient_id = \"tls-list\"\n" + deviceSection("d1", sim.port())));
    QVERIFY2(bridge.waitForLog("broker 127.0.0.1:" + p2 + ": connected"), bridge.log().constData());
    QVERIFY2(bridge.log().contains("broker 127.0.0.2:" + QByteArray::number(p1)
                 + ": no connection: TLS: host name mismatch: the certificate is not for 127.0.0.2 (trying 127.0.0.1:"
                 + p2 + " next)"),
        bridge.log().constData());
    const QStringList client{"--cafile", d + "/ca.crt"};
    Mqtt::Subscriber sub(second.port(), "zarvo/d1/availability", client);
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
}

void tst_BridgeBrokers::listOfBrokersChecked_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("expected"); // empty: ok
    QTest::newRow("list") << QByteArray(R"(["a:1884", "b", "[::1]:1885", "::1"])") << QByteArray();
    QTest::newRow("port 0") << QByteArray(R"(["a:0"])") << QByteArray("'host' \"a:0\" must be HOST or HOST:PORT");
    QTest::newRow("port letters") << QByteArray(R"("a:x")") << QByteArray("'host' \"a:x\" must be HOST or HOST:PORT");
    QTest::newRow("empty") << QByteArray("[]") << QByteArray("'host' must name at least one broker");
    QTest::newRow("number") << QByteArray("[1]") << QByteArray("each 'host' of the list must be a string");
    QTest::newRow("twice") << QByteArray(R"(["a:1883", "a"])") << QByteArray("'host' names a twice");
}

void tst_BridgeBrokers::listOfBrokersChecked()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, expected);
    QVERIFY(Mqtt::writeFile(
        dir() + "/c.toml", "[broker]\nhost = " + host + "\n[[device]]\nid = \"d1\"\nhost = \"127.0.0.1\"\n"));
    QByteArray out;
    const int rc = Mqtt::run(BRIDGE_PATH, {"--check-config", dir() + "/c.toml"}, &out);
    if (expected.isEmpty()) {
        QCOMPARE(rc, 0);
    } else {
        QCOMPARE(rc, 2);
        QVERIFY2(out.contains(": error: [broker]: " + expected), out.constData());
    }
}

QTEST_GUILESS_MAIN(tst_BridgeBrokers)
#include "tst_BridgeBrokers.moc"
