// One device, one verdict: zarvo-ctl, zarvo-bridge and the window each talk
// to the same scripted device (each to a copy of its own, on loopback), and
// what each makes of it is put in the same words. For each group (outputs,
// inputs, counters): the values read, "unreadable" (the device answered, and
// nothing of that answer is used), "ambiguous" (it answered, but it also
// sends that kind unasked, and the answer cannot be told from those) or "no
// answer" (no reply of the kind asked came); and whether the device counts
// as online: it answered every read, readably or not. zarvo-ctl tells it by
// its exit code and output, the bridge by what it publishes to a real
// Mosquitto (and its log, for why it published nothing), the window by its
// boxes, fields and status line, offscreen.
//
// The window reads replies by its own, specified reading (counter texts as
// they came, values by its integer conversion), zarvo-ctl and the bridge by
// the strict one (HACKING.md has a table of where they differ): there, a row
// names the window's verdict apart.

#include "support/Bridge.h"
#include "support/FakeDevice.h"
#include "support/Loopback.h"
#include "support/Mqtt.h"
#include "support/WindowHarness.h"

#include <QProcess>
#include <QRandomGenerator>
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
// device ends them; none where it is empty), each after `lateMs`, bytes of
// its own on accept, then the steps of `greeting` (S: and W: lines, as
// FakeDevice takes them), and, with `floods`, counter replies of random
// values nobody asked for, from the accept on, every 5 ms. With `closeMs`,
// it answers a read with all three replies at once, each ended by `end`, and
// closes the connection `closeMs` later: one answer a connection.
struct Script {
    QByteArray onAccept;
    QByteArrayList replies; // to the outputs, the inputs and the counters read
    int lateMs = 0;
    QByteArrayList greeting;
    bool floods = false;
    int closeMs = -1; // none: it never closes
    QByteArray end = QByteArray(1, '\0');
};

QByteArray floodOf(int replies)
{
    QByteArray out;
    for (int i = 0; i < replies; ++i)
        out += "counter;" + QByteArray::number(QRandomGenerator::global()->bounded(1000, 1000000)) + ";"
            + QByteArray::number(QRandomGenerator::global()->bounded(1000, 1000000)) + '\0';
    return out;
}

std::unique_ptr<FakeDevice> deviceFor(const Script& script)
{
    FakeDevice::Options o;
    o.onAccept = script.onAccept + (script.floods ? floodOf(8) : QByteArray());
    o.answer = [script](const QByteArray& request) {
        if (script.closeMs >= 0)
            return QList<FakeDevice::Piece>{
                {script.lateMs, script.replies.join(script.end) + script.end}, {script.closeMs, {}, true}};
        for (qsizetype k = 0; k < groups.size(); ++k)
            if (request.startsWith("GET /" + groups[k].chopped(1) + "?") && !script.replies[k].isEmpty())
                return QList<FakeDevice::Piece>{{script.lateMs, script.replies[k] + '\0'}};
        return QList<FakeDevice::Piece>{};
    };
    return std::make_unique<FakeDevice>(script.greeting, std::move(o));
}

// The flood of a script's devices, while it lives.
class Flood {
public:
    Flood(const Script& script, std::vector<FakeDevice*> devices)
        : m_devices(std::move(devices))
    {
        if (!script.floods) return;
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (FakeDevice* d : m_devices) d->send(floodOf(4));
        });
        m_timer.start(5);
    }

private:
    std::vector<FakeDevice*> m_devices;
    QTimer m_timer;
};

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
    if (code == 1 && err.contains("replies nobody asked for: its answer cannot be told from them")) return "ambiguous";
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
        devices.push_back(deviceFor(script));
        auto ctl = std::make_unique<QProcess>();
        ctl->setProcessEnvironment(env);
        ctl->start(CTL_PATH,
            {"--no-password", "--host", host, "--port", QString::number(devices.back()->port()), "get",
                QString::fromUtf8(group)});
        runs.push_back(std::move(ctl));
    }
    std::vector<FakeDevice*> flooding;
    for (const auto& d : devices) flooding.push_back(d.get());
    const Flood flood(script, flooding);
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
    if (log.contains("sends " + kind + " replies nobody asked for: its " + group + " are not published"))
        return "ambiguous";
    if (log.contains("offline: no answer about")) return "no answer";
    if (log.contains("offline: no connection") || log.contains("offline: cannot find")) return "no connection";
    return "nothing published";
}

// The window's word for one group: what its boxes or fields show once its
// reads are answered or have waited their time, or why they show nothing.
QByteArray windowWord(WindowHarness& h, const QByteArray& group)
{
    Tzarvo_ascii_client& w = h.w();
    const QString status = h.status();
    if (status.contains(" - sends " + group.chopped(1) + " replies nobody asked for")) return "ambiguous";
    const auto bit = [](QCheckBox* box) { return QByteArray(box->checkState() == Qt::Checked ? "1" : "0"); };
    const auto unknown = [](QCheckBox* box) { return box->checkState() == Qt::PartiallyChecked; };
    QByteArray values;
    if (group == "outputs" && !unknown(w.cb_output0))
        values = "output0=" + bit(w.cb_output0) + " output1=" + bit(w.cb_output1);
    if (group == "inputs" && !unknown(w.cb_input0))
        values = "input0=" + bit(w.cb_input0) + " input1=" + bit(w.cb_input1);
    if (group == "counters" && !w.ed_counter0->text().isEmpty())
        values = "counter0=" + w.ed_counter0->text().toLatin1() + " counter1=" + w.ed_counter1->text().toLatin1();
    if (!values.isEmpty()) return values;
    if (!h.reports.empty()) return "unreadable";
    if (status.endsWith(" - no answer") || status.contains(" - no answer - ")) return "no answer";
    return "nothing shown";
}

qsizetype countersRead(FakeDevice& device)
{
    qsizetype n = 0;
    for (const QByteArray& line : device.requests()) n += line.startsWith("GET /counter?");
    return n;
}

// The rounds a device has had answered, or begun: its counters reads (the
// last of each round), or, from a device that closes after its first answer,
// its reads.
qsizetype roundsRead(FakeDevice& device, const Script& script)
{
    return script.closeMs >= 0 ? device.requests().size() : countersRead(device);
}

} // namespace

class tst_Verdicts : public QObject {
    Q_OBJECT
private slots:
    void init();
    void sameVerdict_data();
    void sameVerdict();
    void sameConfirmedSwitch();
    void sameNoConnectionText_data();
    void sameNoConnectionText();

private:
    QByteArray bridgeVerdict(const Script& script, const QByteArray& host, QByteArray* log);
    QByteArray windowVerdict(const Script& script, QByteArray* log);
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
    const std::unique_ptr<FakeDevice> owned = deviceFor(script);
    FakeDevice& device = *owned;
    const Flood flood(script, {owned.get()});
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
    const qsizetype before = roundsRead(device, script);
    const bool rounds
        = told && QTest::qWaitFor([&] { return roundsRead(device, script) >= before + (online ? 2 : 1); }, waitMs);
    *log = bridge.log();
    if (!rounds) return "the bridge told nothing, or polled no more";
    QByteArrayList words;
    for (const QByteArray& group : groups) words << bridgeWord(sub, group, *log);
    QByteArrayList availability;
    for (const auto& m : sub.messages())
        if (m.topic == "zarvo/d1/availability") availability << m.payload;
    return verdict(words, availability.contains("online"));
}

// The window connects as an operator would, and its reads go once the
// greeting's quiet has passed; its verdict is taken once they are answered
// or have waited their time (its answer timer has run out).
QByteArray tst_Verdicts::windowVerdict(const Script& script, QByteArray* log)
{
    const std::unique_ptr<FakeDevice> device = deviceFor(script);
    const Flood flood(script, {device.get()});
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    // A device that closes after its answer may have closed before the
    // window was seen connected; it answered, and then closed, all the same.
    if (!h.connectToDevice(device->port()) && script.closeMs < 0) return "the window did not connect";
    const auto asked = [&] {
        return script.closeMs < 0 ? device->requests().size() >= 3
                                  : !device->requests().isEmpty() && !w.ClientSocket1->active();
    };
    const bool settled = QTest::qWaitFor([&] { return asked() && !w.timer_answer->isActive(); }, waitMs);
    *log = "status: " + h.status().toUtf8() + "\n";
    for (const Report& r : h.reports) *log += "report: " + r.text.toUtf8() + "\n";
    if (!settled) return "the window's reads did not settle";
    QByteArrayList words;
    for (const QByteArray& group : groups) words << windowWord(h, group);
    return verdict(words, !h.status().contains(" - no answer"));
}

void tst_Verdicts::sameVerdict_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("onAccept");
    QTest::addColumn<QByteArrayList>("replies"); // to the outputs, inputs, counters read
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<QByteArrayList>("greeting");
    QTest::addColumn<bool>("floods");
    QTest::addColumn<int>("closeMs");
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<QByteArray>("verdict");
    // The window's, where its reading differs; empty: the same verdict.
    QTest::addColumn<QByteArray>("windowVerdict");
    const QByteArray v4 = "127.0.0.1";
    const QByteArray nul(1, '\0');
    const QByteArrayList plain{"output;1", "input;2", "counter;5;6"};
    const QByteArray read = "outputs: output0=1 output1=0; inputs: input0=0 input1=1; ";
    const QByteArray plainVerdict = read + "counters: counter0=5 counter1=6; online";
    const auto row = [&](const char* name, const QByteArray& host, const QByteArray& onAccept,
                         const QByteArrayList& replies, int lateMs, const QByteArray& verdict,
                         const QByteArray& windowVerdict = {}, const QByteArrayList& greeting = {}, bool floods = false,
                         int closeMs = -1, const QByteArray& end = QByteArray(1, '\0')) {
        QTest::newRow(name) << host << onAccept << replies << lateMs << greeting << floods << closeMs << end << verdict
                            << windowVerdict;
    };
    row("a plain device", v4, {}, plain, 0, plainVerdict);
    // A counter is unsigned decimal digits: a reply with any other is
    // unreadable as a whole, and the device still answered. The window
    // shows counter texts as they came.
    row("counters 0x1F;007", v4, {}, {"output;1", "input;2", "counter;0x1F;007"}, 0,
        read + "counters: unreadable; online", read + "counters: counter0=0x1F counter1=007; online");
    row("counters -1;5", v4, {}, {"output;1", "input;2", "counter;-1;5"}, 0, read + "counters: unreadable; online",
        read + "counters: counter0=-1 counter1=5; online");
    // The bits: 0 to 3 in decimal only, by the strict reading; the window
    // takes hex and the low two bits of any value.
    row("outputs in hex", v4, {}, {"output;0x3", "input;2", "counter;5;6"}, 0,
        "outputs: unreadable; inputs: input0=0 input1=1; counters: counter0=5 counter1=6; online",
        "outputs: output0=1 output1=1; inputs: input0=0 input1=1; counters: counter0=5 counter1=6; online");
    row("outputs 5: bits above 1", v4, {}, {"output;5", "input;2", "counter;5;6"}, 0,
        "outputs: unreadable; inputs: input0=0 input1=1; counters: counter0=5 counter1=6; online",
        "outputs: output0=1 output1=0; inputs: input0=0 input1=1; counters: counter0=5 counter1=6; online");
    // What comes on accept answers no read.
    row("a greeting on accept", v4, "output;3" + nul + "input;3" + nul + "counter;99;99" + nul,
        {"output;0", "input;0", "counter;1;2"}, 0,
        "outputs: output0=0 output1=0; inputs: input0=0 input1=0; counters: counter0=1 counter1=2; online");
    // A greeting and nothing more: no answer, in every program. The window
    // applies every reply, so it shows the greeting's values, and says "no
    // answer" all the same.
    row("a greeting, then silence", v4, "output;1" + nul + "input;2" + nul + "counter;9;9" + nul, {"", "", ""}, 0,
        "outputs: no answer; inputs: no answer; counters: no answer; offline",
        read + "counters: counter0=9 counter1=9; offline");
    // A prompt without an end on accept never swallows an answer.
    for (const char* prompt : {"OK>", "Welcome", "Ready.", "ZARVO 1.2"})
        row(qPrintable(QString("a prompt '%1' on accept").arg(prompt)), v4, prompt, plain, 0, plainVerdict);
    // A greeting cut across the quiet is read whole, and answers nothing,
    // also when its rest comes as late as a slow, lossy link brings it.
    for (const char* pause : {"10", "200", "1200"})
        row(qPrintable(QString("a greeting cut across the quiet, %1 ms").arg(pause)), v4, {}, plain, 0, plainVerdict,
            {}, {"S: inp", QByteArray("W: ") + pause, "S: ut;3\\0"});
    // Each answer 300 ms late: a round of three takes 900 ms, polled every 200 ms.
    row("answers 300 ms late", v4, {}, plain, 300, plainVerdict);
    // device.both: ::1, where nothing listens, then 127.0.0.1 (the netns
    // resolver of run-test.sh). The window dials what its field names: not
    // run here.
    row("a name of an empty IPv6 address, then IPv4", "device.both", {}, plain, 0, plainVerdict, "-");
    // Only a reply of the kind asked answers: the inputs are read, the
    // outputs and counters never.
    row("input;1 to everything", v4, {}, {"input;1", "input;1", "input;1"}, 0,
        "outputs: no answer; inputs: input0=1 input1=0; counters: no answer; offline");
    // Counter replies of random values nobody asked for, all along: no
    // answer to a counters read can be told from them, in any program.
    row("floods counter replies of the kind asked", v4, {}, plain, 0, read + "counters: ambiguous; online", {}, {},
        true);
    // A device that answers a read with all three replies and closes 50 ms
    // later: what it said before it closed is its answer, in every program,
    // also when it ends its replies with a byte of its own, which is taken
    // as their end only after a quiet (1.3 s the first time) or at the close.
    // It was online for that round.
    const QByteArrayList closing{"output;3", "input;1", "counter;5;7"};
    const QByteArray closingVerdict
        = "outputs: output0=1 output1=1; inputs: input0=1 input1=0; counters: counter0=5 counter1=7; online";
    for (const QByteArray& end : {nul, QByteArray("#")})
        row(qPrintable("answers, ends with '" + QByteArray(end == nul ? "\\0" : end) + "', closes 50 ms later"), v4, {},
            closing, 0, closingVerdict, {}, {}, false, 50, end);
}

void tst_Verdicts::sameVerdict()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, onAccept);
    QFETCH(QByteArrayList, replies);
    QFETCH(int, lateMs);
    QFETCH(QByteArrayList, greeting);
    QFETCH(bool, floods);
    QFETCH(int, closeMs);
    QFETCH(QByteArray, end);
    QFETCH(QByteArray, verdict);
    QFETCH(QByteArray, windowVerdict);
    if (host != "127.0.0.1" && qEnvironmentVariable("ZARVO_OWN_RESOLVER") != "1")
        QSKIP("needs a namespace with its own /etc/hosts (tst_Verdicts_resolver)");
    const Script script{onAccept, replies, lateMs, greeting, floods, closeMs, end};
    QByteArray ctlLog, bridgeLog, windowLog;
    const QByteArray ctl = ctlVerdict(script, QString::fromUtf8(host), &ctlLog);
    const QByteArray bridge = bridgeVerdict(script, host, &bridgeLog);
    const QByteArray window = windowVerdict == "-" ? QByteArray("-") : this->windowVerdict(script, &windowLog);
    const QByteArray logs = "zarvo-ctl:\n" + ctlLog + "\nzarvo-bridge:\n" + bridgeLog + "\nthe window:\n" + windowLog;
    QVERIFY2(ctl == bridge, qPrintable("zarvo-ctl: " + ctl + "\nzarvo-bridge: " + bridge + "\n" + logs));
    QVERIFY2(ctl == verdict, qPrintable("both: " + ctl + "\nexpected: " + verdict + "\n" + logs));
    const QByteArray expected = windowVerdict.isEmpty() ? verdict : windowVerdict;
    QVERIFY2(window == expected, qPrintable("the window: " + window + "\nexpected: " + expected + "\n" + logs));
}

// A device whose answer to a switch says one thing (both outputs on) and
// whose read-back says what it holds: once the read-back is in, zarvo-ctl,
// the broker and the window show the same confirmed state.
void tst_Verdicts::sameConfirmedSwitch()
{
    const auto makeDevice = [] {
        auto outputs = std::make_shared<unsigned>(0);
        FakeDevice::Options o;
        o.answer = [outputs](const QByteArray& line) {
            QByteArray reply;
            if (line.startsWith("GET /outputaccess0?")) {
                *outputs = line.contains("State=ON") ? (*outputs | 1u) : (*outputs & ~1u);
                reply = "output;3"; // not what it now holds
            } else if (line.startsWith("GET /output?")) {
                reply = "output;" + QByteArray::number(*outputs);
            } else if (line.startsWith("GET /input?")) {
                reply = "input;0";
            } else if (line.startsWith("GET /counter?")) {
                reply = "counter;0;0";
            }
            return reply.isEmpty() ? QList<FakeDevice::Piece>{} : QList<FakeDevice::Piece>{{0, reply + '\0'}};
        };
        return std::make_unique<FakeDevice>(std::move(o));
    };
    const QByteArray confirmed = "output0=1 output1=0";

    // zarvo-ctl: what `set` prints is the read-back.
    const auto forCtl = makeDevice();
    QProcess ctl;
    ctl.start(CTL_PATH,
        {"--no-password", "--host", "127.0.0.1", "--port", QString::number(forCtl->port()), "set", "output0", "on"});
    QVERIFY(ctl.waitForFinished(waitMs));
    QCOMPARE(ctl.exitCode(), 0);
    QCOMPARE(ctl.readAllStandardOutput().trimmed(), confirmed);

    // The bridge: what it publishes after the command.
    const auto forBridge = makeDevice();
    Broker broker(m_dir->path());
    QVERIFY(broker.start());
    BridgeProcess bridge(m_dir->path());
    QVERIFY(bridge.start(brokerSection(broker.port()) + deviceSection("d1", forBridge->port(), {}, 200)));
    Subscriber sub(broker.port(), "zarvo/d1/#");
    QVERIFY(sub.waitFor("zarvo/d1/availability", "online"));
    QVERIFY(Mqtt::publish(broker.port(), "zarvo/d1/output/0/set", "ON"));
    QVERIFY(sub.waitFor("zarvo/d1/output/0", "ON", waitMs));
    const qsizetype before = countersRead(*forBridge);
    QVERIFY(QTest::qWaitFor([&] { return countersRead(*forBridge) >= before + 2; }, waitMs));
    const QByteArray published = "output0=" + QByteArray(sub.value("zarvo/d1/output/0") == "ON" ? "1" : "0")
        + " output1=" + QByteArray(sub.value("zarvo/d1/output/1") == "ON" ? "1" : "0");
    QCOMPARE(published, confirmed);

    // The window: the switch's answer goes in the boxes, the read-back
    // after it.
    const auto forWindow = makeDevice();
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToDevice(forWindow->port()));
    QTRY_COMPARE(w.cb_output0->checkState(), Qt::Unchecked);
    QTest::mouseClick(w.cb_output0, Qt::LeftButton);
    QTRY_VERIFY(forWindow->requests().count("GET /output?PW=&") >= 2);
    QTRY_COMPARE(windowWord(h, "outputs"), confirmed);
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
}

void tst_Verdicts::sameNoConnectionText_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("reason"); // %P: the port
    QTest::newRow("an address that refuses")
        << QByteArray("127.0.0.1") << QByteArray("Connection refused (tried 127.0.0.1:%P)");
    // device.both: ::1, then 127.0.0.1 (the netns resolver of run-test.sh);
    // the port is this test's, so neither listens.
    QTest::newRow("a name whose addresses both refuse")
        << QByteArray("device.both") << QByteArray("Connection refused (tried [::1]:%P, 127.0.0.1:%P)");
}

// A device nobody can connect to: zarvo-ctl and the bridge give the same
// reason, the last error and every address dialed.
void tst_Verdicts::sameNoConnectionText()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, reason);
    if (host != "127.0.0.1" && qEnvironmentVariable("ZARVO_OWN_RESOLVER") != "1")
        QSKIP("needs a namespace with its own /etc/hosts (tst_Verdicts_resolver)");
    const quint16 port = freePort();
    QVERIFY(port != 0);
    const QByteArray p = QByteArray::number(port);
    reason.replace("%P", p);

    QProcess ctl;
    ctl.start(CTL_PATH, {"--no-password", "--host", QString::fromUtf8(host), "--port", p, "get", "outputs"});
    QVERIFY(ctl.waitForFinished(waitMs));
    QCOMPARE(ctl.exitCode(), 3);
    const QByteArray ctlSaid = ctl.readAllStandardError();
    QCOMPARE(ctlSaid, "zarvo-ctl: no connection to " + host + ":" + p + ": " + reason + "\n");

    Broker broker(m_dir->path());
    QVERIFY(broker.start());
    BridgeProcess bridge(m_dir->path());
    QByteArray toml = brokerSection(broker.port()) + deviceSection("d1", port);
    toml.replace("\nhost = \"127.0.0.1\"\nport = " + p, "\nhost = \"" + host + "\"\nport = " + p);
    QVERIFY(bridge.start(toml));
    const QByteArray said = "device d1 (" + host + ":" + p + "): offline: no connection: ";
    QVERIFY2(bridge.waitForLog(said), bridge.log().constData());
    const QByteArray log = bridge.log();
    const qsizetype from = log.indexOf(said) + said.size();
    QCOMPARE(log.mid(from, log.indexOf('\n', from) - from), reason);
}

QTEST_MAIN(tst_Verdicts)
#include "tst_Verdicts.moc"
