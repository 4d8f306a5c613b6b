// One device, one verdict: zarvo-ctl and zarvo-bridge each talk to the same
// scripted device (each to a copy of its own, on loopback), and what each
// makes of it is put in the same words. For each group (outputs, inputs,
// counters): the values read, "unreadable" (the device answered, and nothing
// of that answer is used) or "no answer" (no reply of the kind asked came);
// and whether the device counts as online: it answered every read, readably
// or not. zarvo-ctl tells it by its exit code and output, the bridge by what
// it publishes to a real Mosquitto (and its log, for why it published
// nothing).

#include "support/Bridge.h"
#include "support/FakeDevice.h"
#include "support/Mqtt.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Mqtt::Broker;
using Mqtt::Subscriber;

namespace {

constexpr int waitMs = 15000;

const QByteArrayList groups{"outputs", "inputs", "counters"};

// What the device does: a reply to each kind of read (ended by a NUL, as the
// device ends them), each after `lateMs`, and bytes of its own on accept.
struct Script {
    QByteArray onAccept;
    QByteArrayList replies; // to the outputs, the inputs and the counters read
    int lateMs = 0;
};

FakeDevice::Options options(const Script& script)
{
    FakeDevice::Options o;
    o.onAccept = script.onAccept;
    o.answer = [script](const QByteArray& request) {
        for (qsizetype k = 0; k < groups.size(); ++k)
            if (request.startsWith("GET /" + groups[k].chopped(1) + "?"))
                return QList<FakeDevice::Piece>{{script.lateMs, script.replies[k] + '\0'}};
        return QList<FakeDevice::Piece>{};
    };
    return o;
}

bool counts(const QByteArray& groupVerdict)
{
    return groupVerdict != "no answer" && groupVerdict != "no connection";
}

QByteArray verdict(const QByteArrayList& perGroup, bool online)
{
    QByteArray v;
    for (qsizetype k = 0; k < groups.size(); ++k) v += groups[k] + ": " + perGroup[k] + "; ";
    return v + (online ? "online" : "offline");
}

// zarvo-ctl's word for one group. Exit 1 with replies of other kinds only is
// its "answered, but not as asked": no reply of the kind asked came, which
// is the bridge's (and the window's) "no answer".
QByteArray ctlWord(int code, const QByteArray& out, const QByteArray& err)
{
    if (code == 0) return out.trimmed();
    if (code == 1 && err.contains("the device sent an unreadable reply")) return "unreadable";
    if ((code == 1 && err.contains("where a reply about")) || code == 4) return "no answer";
    if (code == 3) return "no connection";
    return "exit " + QByteArray::number(code) + ": " + err.trimmed();
}

// `get` of each group, each run against a device of its own, side by side.
QByteArray ctlVerdict(const Script& script, const QString& host, QByteArray* log)
{
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::vector<std::unique_ptr<QProcess>> runs;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys())
        if (name.startsWith("ZARVO_")) env.remove(name);
    for (const QByteArray& group : groups) {
        devices.push_back(std::make_unique<FakeDevice>(options(script)));
        auto ctl = std::make_unique<QProcess>();
        ctl->setProcessEnvironment(env);
        ctl->start(CTL_PATH,
            {"--no-password", "--host", host, "--port", QString::number(devices.back()->port()), "get",
                QString::fromUtf8(group)});
        runs.push_back(std::move(ctl));
    }
    QByteArrayList words;
    bool online = true;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        QProcess& ctl = *runs[k];
        const bool ended = QTest::qWaitFor([&] { return ctl.state() == QProcess::NotRunning; }, waitMs);
        if (!ended) ctl.kill();
        ctl.waitForFinished(Mqtt::waitMs);
        const QByteArray out = ctl.readAllStandardOutput(), err = ctl.readAllStandardError();
        const int code = ended && ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
        *log += "get " + groups[qsizetype(k)] + ": exit " + QByteArray::number(code) + "\n" + out + err;
        words << ctlWord(code, out, err);
        online = online && counts(words.back());
    }
    return verdict(words, online);
}

// The bridge's word for one group: the values it published on the group's
// topics (each topic's payloads in order), or, where it published none, why.
QByteArray bridgeWord(Subscriber& sub, const QByteArray& group, const QByteArray& log)
{
    const QByteArray kind = group.chopped(1);
    QByteArray values;
    bool any = false;
    for (const char* channel : {"0", "1"}) {
        const QByteArray topic = "zarvo/d1/" + kind + "/" + channel;
        QByteArrayList payloads;
        for (const auto& m : sub.messages())
            if (m.topic == topic) payloads << (m.payload == "ON" ? "1" : m.payload == "OFF" ? "0" : m.payload);
        any = any || !payloads.isEmpty();
        values += (values.isEmpty() ? "" : " ") + kind + channel + "="
            + (payloads.isEmpty() ? QByteArray("-") : payloads.join('|'));
    }
    if (any) return values;
    if (log.contains("unreadable reply '" + kind + ";")) return "unreadable";
    if (log.contains("offline: no answer within")) return "no answer";
    if (log.contains("offline: no connection") || log.contains("offline: cannot find")) return "no connection";
    return "nothing published";
}

qsizetype countersRead(FakeDevice& device)
{
    qsizetype n = 0;
    for (const QByteArray& line : device.requests()) n += line.startsWith("GET /counter?");
    return n;
}

} // namespace

class tst_Verdicts : public QObject {
    Q_OBJECT
private slots:
    void init();
    void sameVerdict_data();
    void sameVerdict();

private:
    QByteArray bridgeVerdict(const Script& script, const QByteArray& host, QByteArray* log);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_Verdicts::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    if (!QFile::exists(MOSQUITTO_PATH)) QSKIP("needs mosquitto (scripts/install-deps.sh all)");
    if (QStandardPaths::findExecutable("mosquitto_sub").isEmpty()) QSKIP("needs mosquitto-clients");
}

// The bridge polls every 200 ms, until its log says the device is online or
// offline, and then rounds more, so that what it made of them is published.
QByteArray tst_Verdicts::bridgeVerdict(const Script& script, const QByteArray& host, QByteArray* log)
{
    FakeDevice device(options(script));
    Broker broker(m_dir->path());
    if (!broker.start()) return "no broker: " + broker.log();
    Subscriber sub(broker.port(), "zarvo/d1/#");
    // Subscribed before the bridge starts, so that every value it ever
    // publishes is seen, not only the last one retained.
    const bool subscribed = QTest::qWaitFor(
        [&] { return Mqtt::publish(broker.port(), "zarvo/d1/ready", "1") && sub.has("zarvo/d1/ready"); }, waitMs);
    if (!subscribed) return "mosquitto_sub did not subscribe";
    BridgeProcess bridge(m_dir->path());
    QByteArray toml = brokerSection(broker.port()) + deviceSection("d1", device.port(), {}, 200);
    toml.replace("\nhost = \"127.0.0.1\"\nport = " + QByteArray::number(device.port()),
        "\nhost = \"" + host + "\"\nport = " + QByteArray::number(device.port()));
    if (!bridge.start(toml)) return "the bridge did not start";
    const QByteArray subject = "device d1 (" + host + ":" + QByteArray::number(device.port()) + "): ";
    const bool told = QTest::qWaitFor(
        [&] { return bridge.log().contains(subject + "online") || bridge.log().contains(subject + "offline: "); },
        waitMs);
    const bool online = bridge.log().contains(subject + "online");
    // Online: the round under way and one more. Offline: the next
    // connection's first round, which comes after all of the last one.
    const qsizetype before = countersRead(device);
    const bool rounds
        = told && QTest::qWaitFor([&] { return countersRead(device) >= before + (online ? 2 : 1); }, waitMs);
    *log = bridge.log();
    if (!rounds) return "the bridge told nothing, or polled no more";
    QByteArrayList words;
    for (const QByteArray& group : groups) words << bridgeWord(sub, group, *log);
    QByteArrayList availability;
    for (const auto& m : sub.messages())
        if (m.topic == "zarvo/d1/availability") availability << m.payload;
    return verdict(words, availability.contains("online"));
}

void tst_Verdicts::sameVerdict_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("onAccept");
    QTest::addColumn<QByteArrayList>("replies"); // to the outputs, inputs, counters read
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<QByteArray>("verdict");
    const QByteArray v4 = "127.0.0.1";
    const QByteArray nul(1, '\0');
    const QByteArrayList plain{"output;1", "input;2", "counter;5;6"};
    const QByteArray read = "outputs: output0=1 output1=0; inputs: input0=0 input1=1; ";
    QTest::newRow("a plain device") << v4 << QByteArray() << plain << 0
                                    << read + "counters: counter0=5 counter1=6; online";
    // A counter is unsigned decimal digits: a reply with any other is
    // unreadable as a whole, and the device still answered.
    QTest::newRow("counters 0x1F;007") << v4 << QByteArray()
                                       << QByteArrayList{"output;1", "input;2", "counter;0x1F;007"} << 0
                                       << read + "counters: unreadable; online";
    QTest::newRow("counters -1;5") << v4 << QByteArray() << QByteArrayList{"output;1", "input;2", "counter;-1;5"} << 0
                                   << read + "counters: unreadable; online";
    // What comes on accept answers no read.
    QTest::newRow("a greeting on accept")
        << v4 << "output;3" + nul + "input;3" + nul + "counter;99;99" + nul
        << QByteArrayList{"output;0", "input;0", "counter;1;2"} << 0
        << QByteArray(
               "outputs: output0=0 output1=0; inputs: input0=0 input1=0; counters: counter0=1 counter1=2; online");
    // Each answer 300 ms late: a round of three takes 900 ms, polled every 200 ms.
    QTest::newRow("answers 300 ms late") << v4 << QByteArray() << plain << 300
                                         << read + "counters: counter0=5 counter1=6; online";
    // device.both: ::1, where nothing listens, then 127.0.0.1 (the netns
    // resolver of run-test.sh).
    QTest::newRow("a name of an empty IPv6 address, then IPv4")
        << QByteArray("device.both") << QByteArray() << plain << 0 << read + "counters: counter0=5 counter1=6; online";
    // Only a reply of the kind asked answers: the inputs are read, the
    // outputs and counters never.
    QTest::newRow("input;1 to everything")
        << v4 << QByteArray() << QByteArrayList{"input;1", "input;1", "input;1"} << 0
        << QByteArray("outputs: no answer; inputs: input0=1 input1=0; counters: no answer; offline");
}

void tst_Verdicts::sameVerdict()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, onAccept);
    QFETCH(QByteArrayList, replies);
    QFETCH(int, lateMs);
    QFETCH(QByteArray, verdict);
    if (host != "127.0.0.1" && qEnvironmentVariable("ZARVO_OWN_RESOLVER") != "1")
        QSKIP("needs a namespace with its own /etc/hosts (tst_Verdicts_resolver)");
    const Script script{onAccept, replies, lateMs};
    QByteArray ctlLog, bridgeLog;
    const QByteArray ctl = ctlVerdict(script, QString::fromUtf8(host), &ctlLog);
    const QByteArray bridge = bridgeVerdict(script, host, &bridgeLog);
    const QByteArray logs = "zarvo-ctl:\n" + ctlLog + "\nzarvo-bridge:\n" + bridgeLog;
    QVERIFY2(ctl == bridge, qPrintable("zarvo-ctl: " + ctl + "\nzarvo-bridge: " + bridge + "\n" + logs));
    QVERIFY2(ctl == verdict, qPrintable("both: " + ctl + "\nexpected: " + verdict + "\n" + logs));
}

QTEST_GUILESS_MAIN(tst_Verdicts)
#include "tst_Verdicts.moc"
