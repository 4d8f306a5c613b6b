// zarvo-bridge in the tools operators run beside it: /metrics read directly
// and by Debian's own Prometheus server, and bad HTTP clients against it;
// one config served by several bridges (shards) on one broker and on two
// Mosquittos joined by their own bridging. Real parts only: Mosquitto and
// Prometheus started by the test on loopback ports it holds, the simulated
// device, mosquitto_sub/pub. Each function is a CTest entry of its own.

#include "support/Bridge.h"
#include "support/Mqtt.h"
#include "support/Rounds.h"
#include "support/Simulator.h"
#include "tools/zarvo-bridge/DeviceHash.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUrlQuery>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <memory>
#include <sys/resource.h>

using Mqtt::Broker;
using Mqtt::Subscriber;
using Rounds::nextRounds;
using Rounds::oneMoreRound;
using Rounds::recipe;

namespace {

constexpr int waitMs = 10000;

struct HttpReply {
    int status = 0; // 0: no answer (refused, closed without one)
    QByteArray head, body;
};

// One request on a connection of its own, read until the server closes it
// ("Connection: close") or `ms` pass.
HttpReply http(quint16 port, const QByteArray& request, int ms = waitMs)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(ms)) return {};
    s.write(request);
    QByteArray all;
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && s.state() == QAbstractSocket::ConnectedState) {
        if (s.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) all += s.readAll();
    }
    all += s.readAll();
    HttpReply reply;
    const qsizetype end = all.indexOf("\r\n\r\n");
    if (!all.startsWith("HTTP/1.") || end < 0) return reply;
    reply.head = all.left(end);
    reply.body = all.mid(end + 4);
    reply.status = all.mid(9, 3).toInt();
    return reply;
}

HttpReply get(quint16 port, const QByteArray& path = "/metrics", const QByteArray& method = "GET", int ms = waitMs)
{
    return http(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", ms);
}

// "name{labels}" -> value, of every sample in a scrape.
std::map<QByteArray, QByteArray> samples(const QByteArray& text)
{
    std::map<QByteArray, QByteArray> out;
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty() || line.startsWith('#')) continue;
        const qsizetype space = line.lastIndexOf(' ');
        out[line.left(space)] = line.mid(space + 1);
    }
    return out;
}

QByteArray metricsSection(quint16 port)
{
    return "[metrics]\nlisten = \"" + QByteArray::number(port) + "\"\n";
}

// What Prometheus's text format asks of a scrape, as its documentation
// gives it; empty when all of it holds. Each family is declared once by
// HELP and TYPE before its samples; each sample line is a name, labels,
// one value and no timestamp; a sample belongs to the family declared
// (with _bucket, _sum and _count for a histogram); a counter's name ends
// in _total; a histogram's buckets rise to le="+Inf", which is its count.
QString exposition(const QByteArray& text)
{
    // name{label="value",...} value, a value's " and \ escaped with \.
    static const QString labelPair = "[a-zA-Z_][a-zA-Z0-9_]*=\"([^\"\\\\]|\\\\.)*\"";
    static const QRegularExpression sampleLine(
        "^([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{(" + labelPair + "(," + labelPair + ")*)?\\})? (\\S+)$");
    std::map<QByteArray, QByteArray> types;
    QByteArray family, type;
    std::map<QByteArray, double> lastBucket; // per series without le
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty()) continue;
        if (line.startsWith("# HELP ")) {
            family = line.split(' ').value(2);
            if (types.count(family)) return "family declared twice: " + family;
            continue;
        }
        if (line.startsWith("# TYPE ")) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.value(2) != family) return "TYPE without its HELP: " + line;
            type = parts.value(3);
            types[family] = type;
            if (type == "counter" && !family.endsWith("_total")) return "a counter not named _total: " + family;
            if (type != "counter" && type != "gauge" && type != "histogram") return "a type of no use here: " + line;
            continue;
        }
        if (line.startsWith('#')) return "a comment that is neither HELP nor TYPE: " + line;
        const QRegularExpressionMatch m = sampleLine.match(QString(line));
        if (!m.hasMatch()) return "not a sample line (or one with a timestamp): " + line;
        bool number = false;
        const QString value = m.captured(7);
        value.toDouble(&number);
        if (!number && value != "+Inf" && value != "NaN") return "not a number: " + line;
        const QByteArray name = m.captured(1).toUtf8();
        const bool ofFamily = name == family
            || (type == "histogram"
                && (name == family + "_bucket" || name == family + "_sum" || name == family + "_count"));
        if (!ofFamily) return "a sample outside its family " + family + ": " + line;
        if (name.endsWith("_bucket")) {
            QString labels = m.captured(3);
            labels.remove(QRegularExpression("(^|,)le=\"[^\"]*\""));
            const QByteArray series = name + "{" + labels.toUtf8() + "}";
            const double v = value.toDouble();
            if (lastBucket.count(series) && v < lastBucket[series]) return "buckets that fall: " + line;
            lastBucket[series] = v;
        }
    }
    return {};
}

// Device ids, `each` of them in each of `n` shards, picked from d0, d1, ...
// by the hash the bridges use (so that every shard has some).
std::vector<QByteArray> idsPerShard(int n, int each, int skip = 0)
{
    std::vector<QByteArray> out;
    std::vector<int> have(std::size_t(n), 0);
    for (int k = 0; out.size() < std::size_t(n * each) && k < 10000; ++k) {
        const QByteArray id = "d" + QByteArray::number(k);
        const auto shard = ZarvoBridge::shardBits(ZarvoBridge::deviceHash(id.toStdString())) % std::uint32_t(n);
        if (have[shard]++ < skip) continue;
        if (have[shard] <= skip + each) out.push_back(id);
    }
    return out;
}

// A port P on 127.0.0.1 with P+1 ... P+count-1 after it, all held by this
// program as freePort() holds one (bound, never listening): the /metrics
// ports of `count` shards. 0 when no such run was found.
quint16 portsInARow(int count)
{
    static std::vector<int> held;
    for (int tries = 0; tries < 50; ++tries) {
        const quint16 first = freePort();
        if (!first || first + count > 65536) continue;
        std::vector<int> mine;
        for (int k = 1; k < count; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            const sockaddr_in address = loopbackAddress(quint16(first + k));
            if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
                || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                if (fd >= 0) ::close(fd);
                break;
            }
            mine.push_back(fd);
        }
        if (int(mine.size()) == count - 1) {
            held.insert(held.end(), mine.begin(), mine.end());
            return first;
        }
        for (const int fd : mine) ::close(fd);
    }
    return 0;
}

// A bridge started on a shared config file as shard K of N.
bool startShard(BridgeProcess& bridge, const QString& config, int k, int n)
{
    bridge.process().setStandardErrorFile(bridge.logPath());
    bridge.process().start(BRIDGE_PATH, {"--config", config, "--shard", QString("%1/%2").arg(k).arg(n)});
    return bridge.process().waitForStarted(waitMs);
}

// The devices a bridge's log says it polls ("device ID (...): online").
QSet<QByteArray> onlineIn(const QByteArray& log)
{
    QSet<QByteArray> ids;
    static const QRegularExpression line("device (\\S+) \\(127\\.0\\.0\\.1:\\d+\\): online");
    auto it = line.globalMatch(QString(log));
    while (it.hasNext()) ids.insert(it.next().captured(1).toUtf8());
    return ids;
}

} // namespace

class tst_BridgeFleet : public QObject {
    Q_OBJECT
private slots:
    void init();
    void metricsShowWhatTheDevicesAnswer();
    void fleetConfigChecked_data();
    void fleetConfigChecked();
    void prometheusKeepsSteadyValues();
    void metricsUnderBadClients();
    void threeShardsOneBroker();
    void shardsOnTwoJoinedBrokers();
    void walkCommandsCopyPasteable();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString dir() const { return m_dir->path(); }
};

void tst_BridgeFleet::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    if (!QFile::exists(MOSQUITTO_PATH)) QSKIP("needs mosquitto (scripts/install-deps.sh all)");
    if (QStandardPaths::findExecutable("mosquitto_sub").isEmpty()) QSKIP("needs mosquitto-clients");
    m_dir->setAutoRemove(!qEnvironmentVariableIsSet("ZARVO_KEEP_TEST_DIR"));
}

// /metrics as a scraper reads it: one metric per quantity with device and
// channel labels, the values the devices answered, an offline device up 0
// and nothing else of it, the bridge's own counts and histograms, in the
// text format with no timestamps.
void tst_BridgeFleet::metricsShowWhatTheDevicesAnswer()
{
    Simulator a, b;
    QVERIFY(a.start());
    QVERIFY(b.start());
    QVERIFY(!a.ask("counter 0 41", "state: ").isEmpty());
    QVERIFY(!a.ask("input 1 1", "state: ").isEmpty());
    Broker broker(dir());
    QVERIFY(broker.start());
    const quint16 port = freePort();
    const quint16 nobody = freePort(); // device c: nothing listens there
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + metricsSection(port) + deviceSection("a", a.port())
        + deviceSection("b", b.port()) + deviceSection("c", nobody)));
    // "PORT" alone is loopback.
    QVERIFY2(bridge.waitForLog("metrics: serving http://127.0.0.1:" + QByteArray::number(port) + "/metrics"),
        bridge.log().constData());
    Subscriber sub(broker.port(), "zarvo/#");
    QVERIFY(sub.waitFor("zarvo/a/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/b/availability", "online"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/b/output/1/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/b/output/1", "ON"));

    HttpReply reply = get(port);
    QCOMPARE(reply.status, 200);
    QVERIFY2(reply.head.contains("Content-Type: text/plain; version=0.0.4"), reply.head.constData());
    const QString fault = exposition(reply.body);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    auto s = samples(reply.body);
    const std::map<QByteArray, QByteArray> expected{
        {R"(zarvo_device_up{device="a"})", "1"},
        {R"(zarvo_device_up{device="b"})", "1"},
        {R"(zarvo_device_up{device="c"})", "0"},
        {R"(zarvo_output{device="a",channel="0"})", "0"},
        {R"(zarvo_output{device="a",channel="1"})", "0"},
        {R"(zarvo_output{device="b",channel="1"})", "1"},
        {R"(zarvo_input{device="a",channel="0"})", "0"},
        {R"(zarvo_input{device="a",channel="1"})", "1"},
        {R"(zarvo_counter_total{device="a",channel="0"})", "41"},
        {R"(zarvo_counter_total{device="a",channel="1"})", "1"}, // the input's rising edge
        {R"(zarvo_counter_total{device="b",channel="0"})", "0"},
        {R"(zarvo_bridge_devices{base="zarvo"})", "3"},
        {R"(zarvo_bridge_broker_connected{base="zarvo"})", "1"},
    };
    for (const auto& [series, value] : expected) {
        QVERIFY2(s.count(series), series.constData());
        QVERIFY2(s[series] == value, qPrintable(series + " is " + s[series] + ", not " + value));
    }
    // Of the device that never answered, only that it is down.
    for (const auto& [series, value] : s) {
        if (series.contains(R"(device="c")")) QCOMPARE(series, QByteArray(R"(zarvo_device_up{device="c"})"));
    }
    // Every round answered is one observation of its duration.
    QVERIFY(s[R"(zarvo_bridge_rounds_total{base="zarvo"})"].toLongLong() > 0);
    QCOMPARE(s[R"(zarvo_bridge_round_duration_seconds_count{base="zarvo"})"],
        s[R"(zarvo_bridge_rounds_total{base="zarvo"})"]);
    QVERIFY(s[R"(zarvo_bridge_reconnects_total{base="zarvo"})"].toLongLong() > 0); // c, again and again
    QCOMPARE(s[R"(zarvo_bridge_set_latency_seconds_count{base="zarvo"})"], QByteArray("1"));

    // A command: its read-back in the value, its latency observed.
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/a/output/0/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/a/output/0", "ON"));
    s = samples(get(port).body);
    QCOMPARE(s[R"(zarvo_output{device="a",channel="0"})"], QByteArray("1"));
    QCOMPARE(s[R"(zarvo_bridge_set_latency_seconds_count{base="zarvo"})"], QByteArray("2"));
    QCOMPARE(s[R"(zarvo_bridge_set_latency_seconds_bucket{base="zarvo",le="+Inf"})"], QByteArray("2"));
    QCOMPARE(s[R"(zarvo_bridge_commands_done_total{base="zarvo"})"], QByteArray("2"));

    // A device that stops answering: down, and its values leave /metrics.
    QByteArray why;
    QVERIFY2(b.finish(&why), why.constData());
    QVERIFY(sub.waitFor("zarvo/b/availability", "offline"));
    reply = get(port);
    s = samples(reply.body);
    QCOMPARE(s[R"(zarvo_device_up{device="b"})"], QByteArray("0"));
    for (const auto& [series, value] : s) {
        if (series.contains(R"(device="b")")) QCOMPARE(series, QByteArray(R"(zarvo_device_up{device="b"})"));
    }
    QVERIFY(s.count(R"(zarvo_output{device="a",channel="0"})"));

    // HEAD: the head alone; another path or method: said, not served.
    reply = get(port, "/metrics", "HEAD");
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.body.isEmpty());
    QCOMPARE(get(port, "/").status, 404);
    reply = get(port, "/metrics", "POST");
    QCOMPARE(reply.status, 405);
    QVERIFY(reply.head.contains("Allow: GET, HEAD"));
}

void tst_BridgeFleet::fleetConfigChecked_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("error"); // after FILE; empty: the file is good
    const QByteArray listen = ":2:10: error: [metrics]: 'listen'";
    auto metrics = [](const char* value) { return "[metrics]\nlisten = \"" + QByteArray(value) + "\"\n"; };
    QTest::newRow("listen: port alone") << metrics("9464") << QByteArray();
    QTest::newRow("listen: IPv4 address") << metrics("127.0.0.2:9464") << QByteArray();
    QTest::newRow("listen: every address, named") << metrics("0.0.0.0:9464") << QByteArray();
    QTest::newRow("listen: IPv6 address") << metrics("[::1]:9464") << QByteArray();
    QTest::newRow("listen: a name") << metrics("localhost:9464") << listen;
    QTest::newRow("listen: IPv6 without brackets") << metrics("::1:9464") << listen;
    QTest::newRow("listen: port 0") << metrics("0") << listen;
    QTest::newRow("listen: port too high") << metrics("127.0.0.1:65536") << listen;
    QTest::newRow("listen: no port") << metrics("127.0.0.1:") << listen;
    QTest::newRow("listen: empty") << metrics("") << QByteArray(":2:10: error: [metrics]: 'listen' must not be empty");
    QTest::newRow("listen: missing") << QByteArray("[metrics]\n")
                                     << QByteArray(":1:1: error: [metrics]: 'listen' is missing");
    auto fleet = [](const char* value) { return "[fleet]\nshard = \"" + QByteArray(value) + "\"\n"; };
    const QByteArray shard = ":2:9: error: [fleet]: 'shard' must be \"K/N\"";
    QTest::newRow("shard 2/3") << fleet("2/3") << QByteArray();
    QTest::newRow("shard 1/1") << fleet("1/1") << QByteArray();
    QTest::newRow("shard 0/3") << fleet("0/3") << shard;
    QTest::newRow("shard 4/3") << fleet("4/3") << shard;
    QTest::newRow("shard 3") << fleet("3") << shard;
    QTest::newRow("shard 1/1001") << fleet("1/1001") << shard;
    QTest::newRow("shard with a blank") << fleet("1 /3") << shard;
}

// [metrics] and [fleet] are checked with the rest of the file, with line
// and column; a name is refused for listen (no look-up decides where
// metrics are served).
void tst_BridgeFleet::fleetConfigChecked()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, error);
    const QString path = dir() + "/c.toml";
    QVERIFY(Mqtt::writeFile(path, section + "[[device]]\nid = \"d1\"\nhost = \"127.0.0.1\"\n"));
    QByteArray out;
    const int rc = Mqtt::run(BRIDGE_PATH, {"--check-config", path}, &out);
    QVERIFY2(rc == (error.isEmpty() ? 0 : 2), out.constData());
    if (!error.isEmpty()) QVERIFY2(out.contains(path.toUtf8() + error), out.constData());
}

// Debian's Prometheus server scrapes the bridge as docs/fleet.md sets it
// up; over its HTTP API every device and channel has its value, and a value
// that stays the same is still there long after the lookback window (a
// short one, 2 s, so that seconds show it): Prometheus stamps each sample
// when it scrapes. The device that is offline is up 0 and has no values.
void tst_BridgeFleet::prometheusKeepsSteadyValues()
{
    const QString prometheus = QStandardPaths::findExecutable("prometheus");
    if (prometheus.isEmpty()) QSKIP("needs prometheus (scripts/install-deps.sh all)");
    Simulator a, b;
    QVERIFY(a.start());
    QVERIFY(b.start());
    QVERIFY(!a.ask("counter 1 7", "state: ").isEmpty());
    QVERIFY(!b.ask("input 0 1", "state: ").isEmpty());
    Broker broker(dir());
    QVERIFY(broker.start());
    const quint16 metrics = freePort();
    BridgeProcess bridge(dir());
    QVERIFY(bridge.start(brokerSection(broker.port()) + metricsSection(metrics) + deviceSection("a", a.port())
        + deviceSection("b", b.port()) + deviceSection("c", freePort())));
    Subscriber sub(broker.port(), "zarvo/#");
    QVERIFY(sub.waitFor("zarvo/a/availability", "online"));
    QVERIFY(sub.waitFor("zarvo/b/availability", "online"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/a/output/1/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/a/output/1", "ON"));

    QByteArray yaml = recipe("prometheus.yml");
    QVERIFY2(yaml.contains("- targets: [\"127.0.0.1:9464\"]"), yaml.constData());
    yaml.replace("127.0.0.1:9464", "127.0.0.1:" + QByteArray::number(metrics));
    QVERIFY(yaml.contains("scrape_interval: 15s"));
    yaml.replace("scrape_interval: 15s", "scrape_interval: 500ms");
    QVERIFY(Mqtt::writeFile(dir() + "/prometheus.yml", yaml));
    const quint16 api = freePort();
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.setStandardOutputFile(dir() + "/prometheus.log");
    server.start(prometheus,
        {"--config.file=" + dir() + "/prometheus.yml", "--storage.tsdb.path=" + dir() + "/tsdb",
            "--web.listen-address=127.0.0.1:" + QString::number(api), "--query.lookback-delta=2s"});
    QVERIFY(server.waitForStarted(waitMs));
    struct Stop {
        QProcess& p;
        ~Stop()
        {
            p.terminate();
            if (!p.waitForFinished(waitMs)) {
                p.kill();
                p.waitForFinished(waitMs);
            }
        }
    } stop{server};

    // An instant query: series (its labels, without the scrape's own) -> value, and the evaluation time.
    double at = 0;
    auto query = [&](const QString& promql) {
        std::map<QString, QString> out;
        QUrlQuery q;
        q.addQueryItem("query", promql);
        const HttpReply r = get(api, "/api/v1/query?" + q.toString(QUrl::FullyEncoded).toUtf8());
        if (r.status != 200) return out;
        const QJsonObject data = QJsonDocument::fromJson(r.body).object()["data"].toObject();
        for (const QJsonValue& v : data["result"].toArray()) {
            const QJsonObject metric = v.toObject()["metric"].toObject();
            const QJsonArray value = v.toObject()["value"].toArray();
            at = value[0].toDouble();
            out[metric["device"].toString() + "/" + metric["channel"].toString()] = value[1].toString();
        }
        return out;
    };
    const std::map<QString, std::map<QString, QString>> wanted{
        {"zarvo_device_up", {{"a/", "1"}, {"b/", "1"}, {"c/", "0"}}},
        {"zarvo_output", {{"a/0", "0"}, {"a/1", "1"}, {"b/0", "0"}, {"b/1", "0"}}},
        {"zarvo_input", {{"a/0", "0"}, {"a/1", "0"}, {"b/0", "1"}, {"b/1", "0"}}},
        {"zarvo_counter_total", {{"a/0", "0"}, {"a/1", "7"}, {"b/0", "1"}, {"b/1", "0"}}},
    };
    QString missing;
    auto complete = [&] {
        missing.clear();
        for (const auto& [metric, series] : wanted) {
            const auto got = query(metric);
            if (got != series) {
                missing = metric + ": " + QString::number(got.size()) + " series";
                for (const auto& [k, v] : got) missing += " " + k + "=" + v;
                return false;
            }
        }
        return true;
    };
    QVERIFY2(QTest::qWaitFor(complete, 30000), qPrintable(missing + "\n" + bridge.log()));
    const double first = at;
    // Nothing changes at the devices now. Each query sees every value, until
    // the server's clock is three lookback windows past the first.
    const bool stayed = QTest::qWaitFor(
        [&] {
            if (!complete()) return true; // ends the wait; checked below
            return at > first + 6;
        },
        30000);
    QVERIFY2(stayed && missing.isEmpty(), qPrintable("after " + QString::number(at - first) + " s: " + missing));
    QVERIFY2(complete(), qPrintable(missing));
    // The bridge's own series reach it too.
    QVERIFY(!query("zarvo_bridge_rounds_total").empty());
    QVERIFY(!query("zarvo_bridge_set_latency_seconds_count").empty());
}

// Bad HTTP clients while the bridge polls: a header of 1 MiB, a client
// that trickles its header, 1,000 connections at once. Each is cut off,
// and through all of them the devices are polled on time (the bridge counts
// no late round) and a command is carried out.
void tst_BridgeFleet::metricsUnderBadClients()
{
    rlimit limit{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) QSKIP("needs 1,200 descriptors for its connections (ulimit -Hn)");
    Simulator sim;
    QVERIFY(sim.start());
    Broker broker(dir());
    QVERIFY(broker.start());
    const quint16 port = freePort();
    BridgeProcess bridge(dir());
    QVERIFY(
        bridge.start(brokerSection(broker.port()) + metricsSection(port) + deviceSection("d1", sim.port(), {}, 500)));
    Subscriber sub(broker.port(), "zarvo/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    auto late = [&] { return samples(get(port).body)[R"(zarvo_bridge_late_rounds_total{base="zarvo"})"]; };
    QCOMPARE(late(), QByteArray("0"));
    bool on = false;
    // The device polled and commanded while the client does its worst.
    auto stillServed = [&](const char* during) {
        QVERIFY2(nextRounds(sim, 2), during);
        on = !on;
        QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", on ? "ON" : "OFF"));
        QVERIFY2(sub.waitFor("zarvo/d1/output/0", on ? "ON" : "OFF"), during);
    };

    // A header of 1 MiB: refused (the library keeps 32 KiB a connection).
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(s.waitForConnected(waitMs));
        s.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + QByteArray(1 << 20, 'a') + "\r\n\r\n");
        QByteArray answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += s.readAll();
                return s.state() != QAbstractSocket::ConnectedState;
            },
            waitMs));
        answer += s.readAll();
        QVERIFY2(!answer.startsWith("HTTP/1.1 200"), answer.left(200).constData());
        stillServed("after a huge header");
    }

    // Clients that trickle their header, more of them than are served at
    // once: each cut off within the request limit, the device served meanwhile.
    {
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int k = 0; k < 40; ++k) {
            slow.push_back(std::make_unique<QTcpSocket>());
            slow.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(slow.back()->waitForConnected(waitMs));
            slow.back()->write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        QTimer trickle;
        QObject::connect(&trickle, &QTimer::timeout, [&] {
            for (auto& s : slow) {
                if (s->state() == QAbstractSocket::ConnectedState) s->write("X: y\r\n");
            }
        });
        trickle.start(200);
        stillServed("while 40 clients trickle their headers");
        auto open = [&] {
            return std::count_if(
                slow.begin(), slow.end(), [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
        };
        // The 32 served are cut after 10 s; the 8 more wait in the listen
        // queue until then and have their 10 s from being taken.
        QVERIFY2(QTest::qWaitFor([&] { return open() == 0; }, 40000),
            qPrintable(QString::number(open()) + " trickling clients still connected"));
        QVERIFY(bridge.log().contains("did not send its request within 10 s"));
        stillServed("after the trickling clients");
    }

    // 1,000 connections at once, each opened and left: the bridge serves a
    // few and closes the rest.
    {
        std::vector<int> fds;
        const sockaddr_in address = loopbackAddress(port);
        for (int k = 0; k < 1000; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            fds.push_back(fd);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        stillServed("with 1,000 connections open");
        for (const int fd : fds) ::close(fd);
        // Served again once they are gone (the library works through the
        // closed ones still waiting in its listen queue first).
        QElapsedTimer clock;
        clock.start();
        QVERIFY2(QTest::qWaitFor([&] { return get(port, "/metrics", "GET", 5000).status == 200; }, 60000),
            bridge.log().right(2000).constData());
        qInfo("served again %lld ms after the 1,000 connections closed", clock.elapsed());
        stillServed("after 1,000 connections");
    }
    QCOMPARE(late(), QByteArray("0"));
    QVERIFY(bridge.process().state() == QProcess::Running);
}

// One config file, three bridges on one broker and one base, each started
// with --shard K/3: every device polled by exactly one, each shard with a
// client id, status topic and last will of its own, named in its devices'
// availability; a shard ignores the others' commands without a word; a
// SIGHUP that adds a device to each shard adds it to that shard alone;
// and stopping one makes exactly its devices unavailable.
void tst_BridgeFleet::threeShardsOneBroker()
{
    const int n = 3;
    const std::vector<QByteArray> first = idsPerShard(n, 2);
    const std::vector<QByteArray> added = idsPerShard(n, 1, 2);
    QCOMPARE(first.size() + added.size(), std::size_t(9));
    SimFleet sims;
    QVERIFY(sims.start(9));
    Broker broker(dir());
    QVERIFY(broker.start());
    const quint16 metrics = portsInARow(n); // shard K serves /metrics on metrics + K - 1
    QVERIFY(metrics);
    QByteArray head
        = brokerSection(broker.port(), "fleet") + "[metrics]\nlisten = \"" + QByteArray::number(metrics) + "\"\n";
    QByteArray devices;
    int port = 0;
    for (const QByteArray& id : first) devices += deviceSection(id, sims.port(port++));
    const QString config = dir() + "/fleet.toml";
    QVERIFY(Mqtt::writeFile(config, head + devices));
    Subscriber sub(broker.port(), "#");
    std::vector<std::unique_ptr<BridgeProcess>> shards;
    for (int k = 1; k <= n; ++k) {
        shards.push_back(std::make_unique<BridgeProcess>(dir(), "shard" + QString::number(k)));
        QVERIFY(startShard(*shards.back(), config, k, n));
    }
    for (const QByteArray& id : first) QVERIFY2(sub.waitFor("zarvo/" + id + "/availability", "online"), id.constData());
    for (int k = 1; k <= n; ++k) {
        const QByteArray status = "zarvo/bridge/" + QByteArray::number(k) + "/status";
        QVERIFY(sub.waitFor(status, "online"));
        QVERIFY2(shards[std::size_t(k - 1)]->log().contains(
                     "started: 2 device(s) (shard " + QByteArray::number(k) + "/3 of the file's 6)"),
            shards[std::size_t(k - 1)]->log().constData());
        // Its own session: the configured client id with -K.
        QVERIFY2(broker.log().contains(" as fleet-" + QByteArray::number(k) + " "), broker.log().constData());
    }
    QVERIFY(!sub.has("zarvo/bridge/status"));

    // Each device is polled by one shard, and its discovery names that
    // shard's status.
    auto polledBy = [&] {
        std::map<QByteArray, int> by;
        for (int k = 1; k <= n; ++k) {
            for (const QByteArray& id : onlineIn(shards[std::size_t(k - 1)]->log())) {
                if (by.count(id))
                    by[id] = -1; // twice
                else
                    by[id] = k;
            }
        }
        return by;
    };
    auto checkDiscovery = [&](const std::map<QByteArray, int>& by) {
        for (const auto& [id, k] : by) {
            const QByteArray topic = "homeassistant/device/zarvo_" + id + "/config";
            QVERIFY2(QTest::qWaitFor([&] { return !sub.value(topic).isEmpty(); }, waitMs), topic.constData());
            const QJsonArray availability
                = QJsonDocument::fromJson(sub.value(topic)).object()["availability"].toArray();
            QCOMPARE(availability[0].toObject()["topic"].toString(), QString("zarvo/bridge/%1/status").arg(k));
        }
    };
    std::map<QByteArray, int> by = polledBy();
    QCOMPARE(by.size(), first.size());
    std::set<int> used;
    for (const auto& [id, k] : by) used.insert(k);
    QCOMPARE(used, (std::set<int>{1, 2, 3}));
    checkDiscovery(by);

    // A command for each device, and one for a device that is nobody's: each
    // carried out by its shard; only the one shard the unknown id hashes to
    // refuses it, and no shard says anything of the others' devices.
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/nosuch/output/0/set", "ON"));
    for (const QByteArray& id : first) {
        QVERIFY(Mqtt::publish(broker.port(), "zarvo/" + id + "/output/1/set", "ON"));
        QVERIFY2(sub.waitFor("zarvo/" + id + "/output/1", "ON"), id.constData());
    }
    int refused = 0;
    for (int k = 1; k <= n; ++k) {
        const HttpReply r = get(quint16(metrics + k - 1));
        QCOMPARE(r.status, 200);
        const auto s = samples(r.body);
        const QByteArray labels = "{base=\"zarvo\",shard=\"" + QByteArray::number(k) + "\"}";
        QVERIFY2(s.count("zarvo_bridge_commands_refused_total" + labels), r.body.left(600).constData());
        refused += s.at("zarvo_bridge_commands_refused_total" + labels).toInt();
        QCOMPARE(s.at("zarvo_bridge_commands_done_total" + labels), QByteArray("2"));
        QVERIFY(s.count("zarvo_bridge_info{base=\"zarvo\",shard=\"" + QByteArray::number(k) + "\",version=\""
            + QByteArray(ZARVO_VERSION) + "\",shards=\"3\"}"));
        for (const auto& [id, shard] : by) QCOMPARE(s.count("zarvo_device_up{device=\"" + id + "\"}") == 1, shard == k);
        // Not a word of another shard's devices.
        const QByteArray log = shards[std::size_t(k - 1)]->log();
        for (const auto& [id, shard] : by) {
            if (shard != k) QVERIFY2(!log.contains(id + " ") && !log.contains("/" + id + "/"), log.constData());
        }
    }
    QCOMPARE(refused, 1);
    int told = 0;
    for (auto& shard : shards) told += int(shard->log().count("zarvo/nosuch/output/0/set: no such device here"));
    QCOMPARE(told, 1);

    // A SIGHUP that adds one device to each shard.
    for (const QByteArray& id : added) devices += deviceSection(id, sims.port(port++));
    QVERIFY(Mqtt::writeFile(config, head + devices));
    for (auto& shard : shards) shard->signal(SIGHUP);
    for (auto& shard : shards)
        QVERIFY2(shard->waitForLog("reload: 1 added, 0 removed, 0 changed, 2 unchanged"), shard->log().constData());
    for (const QByteArray& id : added) QVERIFY2(sub.waitFor("zarvo/" + id + "/availability", "online"), id.constData());
    by = polledBy();
    QCOMPARE(by.size(), std::size_t(9));
    std::map<int, int> perShard;
    for (const auto& [id, k] : by) ++perShard[k];
    QCOMPARE(perShard, (std::map<int, int>{{1, 3}, {2, 3}, {3, 3}}));
    checkDiscovery(by);

    // Shard 2 killed: its last will on its own status, and only its.
    shards[1]->process().kill();
    QVERIFY(sub.waitFor("zarvo/bridge/2/status", "offline", 15000));
    QCOMPARE(sub.value("zarvo/bridge/1/status"), QByteArray("online"));
    QCOMPARE(sub.value("zarvo/bridge/3/status"), QByteArray("online"));
    // In Home Assistant's terms (availability_mode all): unavailable are
    // exactly the devices whose list names a status that is not online.
    for (const auto& [id, k] : by) {
        bool available = true;
        const QJsonArray availability
            = QJsonDocument::fromJson(sub.value("homeassistant/device/zarvo_" + id + "/config"))
                  .object()["availability"]
                  .toArray();
        for (const QJsonValue& a : availability)
            available = available && sub.value(a.toObject()["topic"].toString().toUtf8()) == "online";
        QVERIFY2(available == (k != 2), id.constData());
    }
    // Each shard's stats are its own, under its own status.
    QVERIFY(sub.waitFor("zarvo/bridge/1/stats/devices/total", "3", 15000));
    QVERIFY(sub.waitFor("zarvo/bridge/3/stats/devices/total", "3", 15000));
    QVERIFY(!sub.has("zarvo/bridge/stats/devices/total"));
    // The other shards go on: a command for one of theirs is carried out.
    for (const auto& [id, k] : by) {
        if (k == 2) continue;
        QVERIFY(Mqtt::publish(broker.port(), "zarvo/" + id + "/output/1/set", "OFF"));
        QVERIFY2(sub.waitFor("zarvo/" + id + "/output/1", "OFF"), id.constData());
    }
}

// One fleet past one broker: two Mosquittos joined by Mosquitto's own
// bridging (the link of docs/fleet.md), each with a shard of the same
// device list and base. A client on either broker sees every device,
// commands any, and sees exactly one shard's devices go unavailable when
// that shard stops; nothing loops over the link.
void tst_BridgeFleet::shardsOnTwoJoinedBrokers()
{
    const int n = 2;
    const std::vector<QByteArray> ids = idsPerShard(n, 3);
    SimFleet sims;
    QVERIFY(sims.start(int(ids.size())));
    Broker b(dir(), "b");
    QVERIFY(b.start());
    QByteArray link = recipe("fleet-link.conf");
    QVERIFY2(link.contains("address broker-b.example.net:1883\n"), link.constData());
    link.replace("broker-b.example.net:1883", "127.0.0.1:" + QByteArray::number(b.port()));
    Broker a(dir(), "a");
    QVERIFY(a.start(link));
    QByteArray devices;
    for (std::size_t k = 0; k < ids.size(); ++k) devices += deviceSection(ids[k], sims.port(int(k)));
    // Each site's file names its own broker; the devices and the base are the same.
    const QString configA = dir() + "/site-a.toml", configB = dir() + "/site-b.toml";
    QVERIFY(Mqtt::writeFile(configA, brokerSection(a.port(), "fleet") + devices));
    QVERIFY(Mqtt::writeFile(configB, brokerSection(b.port(), "fleet") + devices));
    Subscriber onA(a.port(), "#"), onB(b.port(), "#");
    BridgeProcess shard1(dir(), "shard1"), shard2(dir(), "shard2");
    QVERIFY(startShard(shard1, configA, 1, n));
    QVERIFY(startShard(shard2, configB, 2, n));

    // Either broker has every device and both shards' status.
    for (Subscriber* sub : {&onA, &onB}) {
        for (const QByteArray& id : ids) {
            QVERIFY2(sub->waitFor("zarvo/" + id + "/availability", "online", 15000), id.constData());
            QVERIFY(sub->waitFor("zarvo/" + id + "/output/0", "OFF"));
            QVERIFY(QTest::qWaitFor(
                [&] { return !sub->value("homeassistant/device/zarvo_" + id + "/config").isEmpty(); }, waitMs));
        }
        QVERIFY(sub->waitFor("zarvo/bridge/1/status", "online"));
        QVERIFY(sub->waitFor("zarvo/bridge/2/status", "online"));
    }
    const QSet<QByteArray> on1 = onlineIn(shard1.log()), on2 = onlineIn(shard2.log());
    QCOMPARE(on1.size() + on2.size(), qsizetype(ids.size()));
    QVERIFY(!on1.intersects(on2));

    // A client on each broker commands a device of the shard on the other.
    const QByteArray far1 = *on2.begin(); // from A
    const QByteArray far2 = *on1.begin(); // from B
    QVERIFY(Mqtt::publish(a.port(), "zarvo/" + far1 + "/output/0/set", "ON"));
    QVERIFY(Mqtt::publish(b.port(), "zarvo/" + far2 + "/output/0/set", "ON"));
    for (Subscriber* sub : {&onA, &onB}) {
        QVERIFY(sub->waitFor("zarvo/" + far1 + "/output/0", "ON"));
        QVERIFY(sub->waitFor("zarvo/" + far2 + "/output/0", "ON"));
    }
    // Each message once on each broker: OFF, then ON.
    QTRY_COMPARE_WITH_TIMEOUT(onA.count("zarvo/" + far1 + "/output/0/set"), 1, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(onB.count("zarvo/" + far1 + "/output/0/set"), 1, waitMs);
    for (Subscriber* sub : {&onA, &onB}) {
        QCOMPARE(sub->count("zarvo/" + far1 + "/output/0"), 2);
        QCOMPARE(sub->count("zarvo/" + far2 + "/output/0"), 2);
    }
    QVERIFY(!shard1.log().contains("refused") && !shard2.log().contains("refused"));

    // Shard 2 stops: on both brokers, its status and its devices offline,
    // and unavailable in Home Assistant's terms are exactly its devices.
    QByteArray why;
    QVERIFY2(shard2.terminate(&why), why.constData());
    for (Subscriber* sub : {&onA, &onB}) {
        QVERIFY(sub->waitFor("zarvo/bridge/2/status", "offline"));
        for (const QByteArray& id : on2) QVERIFY(sub->waitFor("zarvo/" + id + "/availability", "offline"));
        QCOMPARE(sub->value("zarvo/bridge/1/status"), QByteArray("online"));
        for (const QByteArray& id : ids) {
            bool available = true;
            const QJsonArray availability
                = QJsonDocument::fromJson(sub->value("homeassistant/device/zarvo_" + id + "/config"))
                      .object()["availability"]
                      .toArray();
            for (const QJsonValue& v : availability)
                available = available && sub->value(v.toObject()["topic"].toString().toUtf8()) == "online";
            QVERIFY2(available == on1.contains(id), id.constData());
        }
    }
    // Shard 1 is still commanded from the far broker.
    QVERIFY(Mqtt::publish(b.port(), "zarvo/" + far2 + "/output/0/set", "OFF"));
    QVERIFY(onA.waitFor("zarvo/" + far2 + "/output/0", "OFF"));
}

// The commands of fleet.md's walk from a minimal Debian and of the README
// run as pasted: apt-get never stops at its prompt, every client of the
// broker fleet.md sets up (which wants a login) logs in, the packages the
// walk installs are built in it first (the simulator's with them), and the
// safe.directory line is the one git 2.39 takes.
void tst_BridgeFleet::walkCommandsCopyPasteable()
{
    auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray fleet = read(FLEET_DOC);
    const QByteArray readme = read(QFileInfo(FLEET_DOC).absolutePath() + "/../README.md");
    QVERIFY(!fleet.isEmpty() && !readme.isEmpty());
    // The lines of the shell blocks, a continued line joined to the next.
    auto shellLines = [](const QByteArray& page) {
        QList<QByteArray> lines;
        bool in = false;
        QByteArray pending;
        for (const QByteArray& line : page.split('\n')) {
            if (line.startsWith("```")) {
                in = line == "```sh";
                continue;
            }
            if (!in) continue;
            pending += line;
            if (pending.endsWith('\\')) {
                pending.chop(1);
                continue;
            }
            lines << pending;
            pending.clear();
        }
        return lines;
    };
    int apt = 0, clients = 0;
    for (const QByteArray& page : {fleet, readme}) {
        for (const QByteArray& line : shellLines(page)) {
            if (line.contains("apt-get install")) {
                ++apt;
                QVERIFY2(line.contains("apt-get install -y"), line.constData());
            }
            if ((line.contains("mosquitto_sub ") || line.contains("mosquitto_pub ")) && line.contains("-h localhost")) {
                ++clients;
                QVERIFY2(line.contains(" -u ") && line.contains(" -P "), line.constData());
            }
        }
    }
    QVERIFY(apt >= 3 && clients >= 3);
    // The walk builds what it installs.
    const qsizetype walk = fleet.indexOf("### 1. The packages");
    const QByteArray step1 = fleet.mid(walk, fleet.indexOf("### 2.", walk) - walk);
    QVERIFY2(step1.contains("cpack -G DEB"), step1.constData());
    QVERIFY2(step1.contains("build-pkg/zarvo-bridge_*.deb") && step1.contains("build-pkg/zarvo-ascii-client_*.deb"),
        step1.constData());
    bool safe = false;
    for (const QByteArray& line : shellLines(readme)) {
        if (!line.contains("safe.directory")) continue;
        safe = true;
        QVERIFY2(line.trimmed().endsWith("/.git"), line.constData());
    }
    QVERIFY(safe);
}

QTEST_MAIN(tst_BridgeFleet)
#include "tst_BridgeFleet.moc"
