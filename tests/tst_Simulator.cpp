// The simulated device, run as the built program and spoken to over a real
// loopback connection, the way the client and the benchmarks use it.

#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include "support/Loopback.h"
#include "support/Simulator.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int waitMs = Simulator::waitMs;
const QByteArray nul(1, '\0');

// A password with the bytes that trip up naive framing: "&" and "=" (the
// request's own separators), a blank, and a UTF-8 byte pair above 127.
const QByteArray tricky = "s3&cr= t\xc3\xa9";

QByteArray request(const QByteArray& path, const QByteArray& password, const QByteArray& suffix = "&")
{
    return "GET /" + path + "?PW=" + password + suffix;
}

QByteArray joined(const QByteArrayList& texts, const QByteArray& terminator = nul)
{
    QByteArray all;
    for (const QByteArray& text : texts) all += text + terminator;
    return all;
}

// A plain client on loopback; every read is kept as its own chunk.
class Client {
public:
    Client()
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] {
            const QByteArray chunk = m_socket.readAll();
            chunks << chunk;
            received += chunk;
        });
    }

    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(waitMs);
    }

    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    bool waitForBytes(qsizetype count)
    {
        return QTest::qWaitFor([&] { return received.size() >= count; }, waitMs);
    }

    bool waitForClose()
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, waitMs);
    }

    QTcpSocket& socket() { return m_socket; }

    QByteArray received;
    QByteArrayList chunks;

private:
    QTcpSocket m_socket;
};

// How a connection ended, seen from a raw socket: Qt reports an orderly close
// and a reset alike, so only recv() tells them apart.
struct RawEnding {
    QByteArray received;
    QByteArray ending; // "closed", "reset", or what went wrong
};

// With `halfClose` the client shuts down its sending side right after the
// bytes, and reads on.
RawEnding sendAndReadToEnd(quint16 port, const QByteArray& bytes, bool halfClose = false)
{
    RawEnding result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        result.ending = "socket() failed";
        return result;
    }
    const timeval timeout{waitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) != bytes.size()) {
        result.ending = "connect or send failed";
        ::close(fd);
        return result;
    }
    if (halfClose) ::shutdown(fd, SHUT_WR);
    // Bounded: every recv waits at most the timeout, and a stream that never
    // ends is cut off after 1000 reads.
    for (int reads = 0; reads < 1000 && result.ending.isEmpty(); ++reads) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            result.received.append(chunk, n);
        else if (n == 0)
            result.ending = "closed";
        else if (errno == ECONNRESET)
            result.ending = "reset";
        else if (errno != EINTR)
            result.ending = "recv failed: " + QByteArray(strerror(errno));
    }
    ::close(fd);
    return result;
}

} // namespace

class tst_Simulator : public QObject {
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void terminators_data();
    void terminators();
    void framing_data();
    void framing();
    void passwords_data();
    void passwords();
    void rejected_data();
    void rejected();
    void requestLimit_data();
    void requestLimit();
    void halfClose_data();
    void halfClose();
    void splitReplies();
    void batchedReplies();
    void flood();
    void garbage();
    void silent();
    void toggleInputs();
    void console_data();
    void console();
    void stdinEnd();
    void closedStandardDescriptors_data();
    void closedStandardDescriptors();
    void badFlags_data();
    void badFlags();
    void help_data();
    void help();
};

void tst_Simulator::replies_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QByteArrayList>("setup");    // stdin commands before the requests
    QTest::addColumn<QByteArrayList>("requests"); // each in a write of its own
    QTest::addColumn<QByteArrayList>("expected");

    const QByteArray pw = tricky;
    const QByteArray on0 = request("outputaccess0", pw, "&State=ON&");
    const QByteArray off0 = request("outputaccess0", pw, "&State=OFF&");
    const QByteArray on1 = request("outputaccess1", pw, "&State=ON&");
    const QByteArray off1 = request("outputaccess1", pw, "&State=OFF&");
    const QByteArray outputs = request("output", pw);
    const QByteArray inputs = request("input", pw);
    const QByteArray counter0 = request("counter0", pw);
    const QByteArray counter1 = request("counter1", pw);
    const QByteArray counters = request("counter", pw);
    const QByteArray clear0 = request("counterclear0", pw);
    const QByteArray clear1 = request("counterclear1", pw);
    const QByteArray clearAll = request("counterclear", pw);
    const QByteArrayList twoCounters{"counter 0 5", "counter 1 6"};

    QTest::newRow("output 0 on") << QStringList() << QByteArrayList() << QByteArrayList{on0}
                                 << QByteArrayList{"output;1"};
    QTest::newRow("outputs on and off") << QStringList() << QByteArrayList() << QByteArrayList{on1, on0, off1, off0}
                                        << QByteArrayList{"output;2", "output;3", "output;1", "output;0"};
    QTest::newRow("read outputs") << QStringList() << QByteArrayList() << QByteArrayList{outputs, on1, outputs}
                                  << QByteArrayList{"output;0", "output;2", "output;2"};
    QTest::newRow("read inputs") << QStringList() << QByteArrayList{"input 1 1"} << QByteArrayList{inputs}
                                 << QByteArrayList{"input;2"};
    QTest::newRow("read counters") << QStringList() << QByteArrayList{"counter 0 7", "counter 1 4294967295"}
                                   << QByteArrayList{counter0, counter1, counters}
                                   << QByteArrayList{"counter0;7", "counter1;4294967295", "counter;7;4294967295"};
    QTest::newRow("clear counter 0") << QStringList() << twoCounters << QByteArrayList{clear0, counters}
                                     << QByteArrayList{"counter0;0", "counter;0;6"};
    QTest::newRow("clear counter 1") << QStringList() << twoCounters << QByteArrayList{clear1, counters}
                                     << QByteArrayList{"counter1;0", "counter;5;0"};
    QTest::newRow("clear both counters") << QStringList() << twoCounters << QByteArrayList{clearAll, counters}
                                         << QByteArrayList{"counter;0;0", "counter;0;0"};
    QTest::newRow("rising edges counted")
        << QStringList() << QByteArrayList{"input 0 1", "input 0 0", "input 0 1", "input 0 1", "input 1 1", "input 1 0"}
        << QByteArrayList{inputs, counters} << QByteArrayList{"input;1", "counter;2;1"};
    QTest::newRow("alternate outputs") << QStringList{"--alternate-outputs"} << QByteArrayList()
                                       << QByteArrayList{outputs, outputs, on0, outputs}
                                       << QByteArrayList{"output;3", "output;0", "output;1", "output;2"};
}

void tst_Simulator::replies()
{
    QFETCH(QStringList, flags);
    QFETCH(QByteArrayList, setup);
    QFETCH(QByteArrayList, requests);
    QFETCH(QByteArrayList, expected);

    Simulator sim(tricky);
    QVERIFY(sim.start(flags));
    for (const QByteArray& line : setup) sim.command(line);
    QVERIFY(sim.waitFor("\nstate: ", setup.size())); // each command answers with the new state
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    for (const QByteArray& line : requests) client.send(line);

    const QByteArray want = joined(expected);
    QVERIFY(client.waitForBytes(want.size()));
    QCOMPARE(client.received, want);
    QVERIFY(sim.waitFor("\nrequest: ", requests.size()));
    SIM_FINISHES(sim);
}

void tst_Simulator::terminators_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QByteArray>("terminator");

    QTest::newRow("default") << QStringList() << nul;
    QTest::newRow("nul") << QStringList{"--terminator", "nul"} << nul;
    QTest::newRow("lf") << QStringList{"--terminator", "lf"} << QByteArray("\n");
    QTest::newRow("crlf") << QStringList{"--terminator", "crlf"} << QByteArray("\r\n");
    QTest::newRow("none") << QStringList{"--terminator", "none"} << QByteArray();
}

void tst_Simulator::terminators()
{
    QFETCH(QStringList, flags);
    QFETCH(QByteArray, terminator);

    Simulator sim;
    QVERIFY(sim.start(flags));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send(request("output", {}) + request("input", {}) + request("counter", {}));

    const QByteArray want = joined({"output;0", "input;0", "counter;0;0"}, terminator);
    QVERIFY(client.waitForBytes(want.size()));
    QCOMPARE(client.received, want);
    SIM_FINISHES(sim);
}

void tst_Simulator::framing_data()
{
    QTest::addColumn<QByteArrayList>("writes"); // each reaches the device on its own
    QTest::addColumn<QByteArrayList>("expected");

    const QByteArray pw = tricky;
    const QByteArray outputs = request("output", pw);
    const QByteArray inputs = request("input", pw);
    const QByteArray counters = request("counter", pw);
    const QByteArray on0 = request("outputaccess0", pw, "&State=ON&");
    const qsizetype inPassword = outputs.indexOf('&') + 1; // right after the password's own "&"

    QTest::newRow("two lines in one write")
        << QByteArrayList{outputs + inputs} << QByteArrayList{"output;0", "input;0"};
    QTest::newRow("split in the path") << QByteArrayList{outputs.left(8), outputs.mid(8)} << QByteArrayList{"output;0"};
    QTest::newRow("split after an & of the password")
        << QByteArrayList{outputs.left(inPassword), outputs.mid(inPassword)} << QByteArrayList{"output;0"};
    QTest::newRow("split between password and suffix")
        << QByteArrayList{on0.left(on0.size() - 10), on0.right(10)} << QByteArrayList{"output;1"};
    QTest::newRow("split inside the suffix")
        << QByteArrayList{on0.chopped(2), on0.right(2)} << QByteArrayList{"output;1"};
    QTest::newRow("three lines over two writes") << QByteArrayList{outputs + inputs.left(5), inputs.mid(5) + counters}
                                                 << QByteArrayList{"output;0", "input;0", "counter;0;0"};
    QTest::newRow("wrong password, then a right line")
        << QByteArrayList{request("output", "s3&cr= t") + inputs} << QByteArrayList{"input;0"};
    QTest::newRow("garbage, then a right line")
        << QByteArrayList{QByteArray("\x01\xff&=GE\0", 7) + inputs} << QByteArrayList{"input;0"};
    QTest::newRow("unknown request between right lines")
        << QByteArrayList{outputs + request("status", pw) + inputs} << QByteArrayList{"output;0", "input;0"};
}

void tst_Simulator::framing()
{
    QFETCH(QByteArrayList, writes);
    QFETCH(QByteArrayList, expected);

    Simulator sim(tricky);
    QVERIFY(sim.start());
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    qint64 sent = 0;
    for (const QByteArray& bytes : writes) {
        client.send(bytes);
        sent += bytes.size();
        QVERIFY(sim.waitForBytesIn(sent));
    }

    const QByteArray want = joined(expected);
    QVERIFY(client.waitForBytes(want.size()));
    QCOMPARE(client.received, want);
    QCOMPARE(sim.output().count("\nrequest: "), expected.size());
    SIM_FINISHES(sim);
}

void tst_Simulator::passwords_data()
{
    QTest::addColumn<QByteArray>("password");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("plain") << QByteArray("opensesame");
    QTest::newRow("ampersand, equals, blanks") << QByteArray("a&b=c d &");
    QTest::newRow("holds a suffix") << QByteArray("x&State=ON&");
    QTest::newRow("holds a line start") << QByteArray("xGET /y");
    QTest::newRow("bytes above 127") << QByteArray("\xc3\xa9\xe2\x82\xac");
}

void tst_Simulator::passwords()
{
    QFETCH(QByteArray, password);

    Simulator sim(password);
    QVERIFY(sim.start());
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    // Cut before the password's last byte, so the device must wait for the rest
    // even when what it has holds the start of another line ("GET /").
    const QByteArray lines = request("outputaccess0", password, "&State=ON&") + request("output", password);
    const qsizetype cut = QByteArray("GET /outputaccess0?PW=").size() + password.size() - 1;
    client.send(lines.left(cut));
    QVERIFY(sim.waitForBytesIn(cut));
    client.send(lines.mid(cut));

    const QByteArray want = joined({"output;1", "output;1"});
    QVERIFY(client.waitForBytes(want.size()));
    QCOMPARE(client.received, want);
    QVERIFY(sim.waitForLine("request: GET /output?PW=***&"));
    SIM_FINISHES(sim);
}

void tst_Simulator::rejected_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("log");

    const QByteArray pw = tricky;
    QTest::newRow("wrong password") << request("input", "guess")
                                    << QByteArray("rejected: wrong password: GET /input?PW=***&");
    QTest::newRow("start of the password")
        << request("output", pw.left(2)) << QByteArray("rejected: wrong password: GET /output?PW=***&");
    QTest::newRow("password and more") << request("counter0", pw + "x")
                                       << QByteArray("rejected: wrong password: GET /counter0?PW=***&");
    QTest::newRow("empty password") << request("outputaccess1", {}, "&State=OFF&")
                                    << QByteArray("rejected: wrong password: GET /outputaccess1?PW=***&State=OFF&");
    QTest::newRow("unknown path") << request("reboot", pw)
                                  << QByteArray("rejected: unknown request: GET /reboot?PW=***");
    QTest::newRow("unknown state") << request("outputaccess0", pw, "&State=MAYBE&")
                                   << QByteArray("rejected: unknown request: GET /outputaccess0?PW=***");
    QTest::newRow("garbage") << QByteArray("\x01zz\\\xff", 5)
                             << QByteArray("rejected: unknown request: \\x01zz\\x5c\\xff");
    QTest::newRow("bare password") << pw << QByteArray("rejected: unknown request: ***");
}

void tst_Simulator::rejected()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, log);

    Simulator sim(tricky);
    QVERIFY(sim.start());
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send(bytes);
    QVERIFY2(sim.waitForLine(log), sim.output());

    // Still open, and the first bytes that come are the next request's reply.
    client.send(request("output", tricky));
    QVERIFY(client.waitForBytes(9));
    QCOMPARE(client.received, joined({"output;0"}));
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
    QCOMPARE(field(sim.stats(), "rejected"), 1);
    QVERIFY(!sim.output().contains(tricky.left(3)));
    SIM_FINISHES(sim);
}

void tst_Simulator::requestLimit_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QByteArray>("ending");

    QTest::newRow("close") << "--close-after" << QByteArray("closed");
    QTest::newRow("reset") << "--reset-after" << QByteArray("reset");
}

void tst_Simulator::requestLimit()
{
    QFETCH(QString, flag);
    QFETCH(QByteArray, ending);

    Simulator sim;
    QVERIFY(sim.start({flag, "2"}));
    // Three requests at once: two are answered, then the connection ends.
    const RawEnding result
        = sendAndReadToEnd(sim.port(), request("output", {}) + request("input", {}) + request("counter", {}));
    QCOMPARE(result.ending, ending);
    QCOMPARE(result.received, joined({"output;0", "input;0"}));
    QVERIFY(sim.waitFor("\ndisconnected: "));
    SIM_FINISHES(sim);
}

void tst_Simulator::halfClose_data()
{
    QTest::addColumn<QStringList>("flags");

    QTest::newRow("plain") << QStringList();
    QTest::newRow("replies late") << QStringList{"--delay", "300"};
    QTest::newRow("batch never filled") << QStringList{"--batch", "5"};
    QTest::newRow("split replies") << QStringList{"--split", "100"};
}

void tst_Simulator::halfClose()
{
    QFETCH(QStringList, flags);

    Simulator sim;
    QVERIFY(sim.start(flags));
    // The requests, a line cut short, then at once the end of the client's
    // input: everything that came is answered, then the device closes too.
    const RawEnding result = sendAndReadToEnd(
        sim.port(), request("output", {}) + request("input", {}) + request("counter", {}) + "GET /coun", true);
    QCOMPARE(result.ending, QByteArray("closed"));
    QCOMPARE(result.received, joined({"output;0", "input;0", "counter;0;0"}));
    QVERIFY(sim.waitForLine("rejected: unknown request: GET /coun"));
    QVERIFY(sim.waitFor("\ndisconnected: "));
    SIM_FINISHES(sim);
}

void tst_Simulator::splitReplies()
{
    Simulator sim;
    // The pause only has to be long enough for the first half to be read on
    // its own; nothing here measures it.
    QVERIFY(sim.start({"--split", "400"}));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send(request("counter", {}));

    const QByteArray want = joined({"counter;0;0"});
    QVERIFY(client.waitForBytes(want.size()));
    QCOMPARE(client.received, want);
    QCOMPARE(client.chunks.size(), 2);
    QCOMPARE(client.chunks.first(), want.left(want.size() / 2));
    SIM_FINISHES(sim);
}

void tst_Simulator::batchedReplies()
{
    Simulator sim;
    QVERIFY(sim.start({"--batch", "3"}));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    const QByteArray lines[] = {request("output", {}), request("input", {}), request("counter0", {})};

    client.send(lines[0]);
    client.send(lines[1]);
    QVERIFY(sim.waitForBytesIn(lines[0].size() + lines[1].size()));
    QVERIFY(sim.waitFor("\nrequest: ", 2));
    QCOMPARE(field(sim.stats(), "replies"), 0); // held back
    client.send(lines[2]);

    const QByteArray want = joined({"output;0", "input;0", "counter0;0"});
    QVERIFY(client.waitForBytes(want.size()));
    QCOMPARE(client.chunks, QByteArrayList{want}); // all three in one write
    QCOMPARE(field(sim.stats(), "replies"), 3);
    SIM_FINISHES(sim);
}

void tst_Simulator::flood()
{
    Simulator sim;
    QVERIFY(sim.start({"--flood"}));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QVERIFY(client.waitForBytes(64 * 1024));

    const QByteArray stream = client.received;
    const QByteArrayList whole = stream.left(stream.lastIndexOf('\0')).split('\0');
    const QRegularExpression layout("^(output;[0-3]|input;[0-3]|counter;\\d+;\\d+)$");
    for (const QByteArray& reply : whole) QVERIFY2(layout.match(QString::fromLatin1(reply)).hasMatch(), reply);

    // Requests are still answered, and the flood follows the state they change.
    // Only the tail is kept while waiting: the flood outruns any buffer.
    client.received = client.received.right(16);
    client.send(request("outputaccess1", {}, "&State=ON&"));
    const QByteArray switched("\0output;2\0", 10);
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (client.received.contains(switched)) return true;
            client.received = client.received.right(switched.size());
            return false;
        },
        waitMs));
    client.socket().abort();
    SIM_FINISHES(sim);
}

void tst_Simulator::garbage()
{
    Simulator sim;
    QVERIFY(sim.start({"--garbage"}));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send(request("input", {}));
    const QByteArray reply = joined({"input;0"});
    // The reply comes whole, and other bytes come around it.
    QVERIFY(QTest::qWaitFor([&] { return client.received.contains(reply); }, waitMs));
    QVERIFY(QTest::qWaitFor([&] { return client.received.size() > 2 * reply.size(); }, waitMs));
    SIM_FINISHES(sim);
}

void tst_Simulator::silent()
{
    Simulator sim;
    QVERIFY(sim.start({"--silent"}));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send(request("output", {}));
    QVERIFY(sim.waitForLine("request: GET /output?PW=***&"));
    QCOMPARE(field(sim.stats(), "replies"), 0);
    QCOMPARE(client.received, QByteArray());
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
    SIM_FINISHES(sim);
}

void tst_Simulator::toggleInputs()
{
    Simulator sim;
    QVERIFY(sim.start({"--toggle-inputs", "5"}));
    // Counting 0, 1, 2, 3 gives input 1 a rising edge once per round and input
    // 0 twice, so counter 0 leads.
    QVERIFY(QTest::qWaitFor([&] { return field(sim.state(), "counter1") >= 2; }, waitMs));
    const QByteArray state = sim.state();
    QVERIFY2(field(state, "counter0") > field(state, "counter1"), state);
    SIM_FINISHES(sim);
}

void tst_Simulator::console_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("help") << QByteArray("help") << QByteArray("  input I 0|1");
    QTest::newRow("stats") << QByteArray("stats") << QByteArray("stats: requests=0 rejected=0 replies=0");
    QTest::newRow("outputs") << QByteArray("outputs") << QByteArray("state: outputs=0 inputs=0");
    QTest::newRow("unknown") << QByteArray("reboot now") << QByteArray("error: unknown command \"reboot\"");
    QTest::newRow("input channel 2") << QByteArray("input 2 1") << QByteArray("error: usage: input I 0|1");
    QTest::newRow("input value 5") << QByteArray("input 0 5") << QByteArray("error: usage: input I 0|1");
    QTest::newRow("input without value") << QByteArray("input 0") << QByteArray("error: usage: input");
    QTest::newRow("negative counter") << QByteArray("counter 1 -1") << QByteArray("error: usage: counter");
    QTest::newRow("counter too big") << QByteArray("counter 0 4294967296") << QByteArray("error: usage: counter");
    QTest::newRow("counter not a number") << QByteArray("counter 0 1x") << QByteArray("error: usage: counter");
    QTest::newRow("line too long") << QByteArray(3000, 'x') << QByteArray("error: command line longer");
    QTest::newRow("binary") << QByteArray("\x01\xff", 2) << QByteArray("error: unknown command \"\\x01\\xff\"");
}

void tst_Simulator::console()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, answer);

    Simulator sim;
    QVERIFY(sim.start());
    sim.command(line);
    QVERIFY2(sim.waitFor('\n' + answer), sim.output());
    // Whatever it was, the device goes on, unchanged.
    QCOMPARE(sim.state(), QByteArray("state: outputs=0 inputs=0 counter0=0 counter1=0"));
    SIM_FINISHES(sim);
}

void tst_Simulator::stdinEnd()
{
    Simulator sim;
    QVERIFY(sim.start());
    sim.process().closeWriteChannel();
    QVERIFY(sim.waitFor("\nstdin closed"));

    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send(request("output", {}));
    QVERIFY(client.waitForBytes(9));
    QCOMPARE(client.received, joined({"output;0"}));
    QCOMPARE(sim.process().state(), QProcess::Running);
    sim.process().terminate();
    QVERIFY(sim.process().waitForFinished(waitMs));
}

void tst_Simulator::closedStandardDescriptors_data()
{
    QTest::addColumn<QString>("redirections"); // for sh, on the device's command
    QTest::addColumn<QList<int>>("closed");

    QTest::newRow("stdin") << "<&-" << QList<int>{0};
    QTest::newRow("stdout") << ">&-" << QList<int>{1};
    QTest::newRow("stderr") << "2>&-" << QList<int>{2};
    QTest::newRow("all three") << "<&- >&- 2>&-" << QList<int>{0, 1, 2};
}

// Started with some of 0, 1, 2 closed, the device puts /dev/null there:
// no listener, client or event descriptor of its own may take one of them
// and get the log, an error message or the console's reads.
void tst_Simulator::closedStandardDescriptors()
{
    QFETCH(QString, redirections);
    QFETCH(QList<int>, closed);

    const quint16 port = freePort();
    QVERIFY(port != 0);
    QProcess process;
    process.start("sh", {"-c", "exec \"$0\" --port " + QString::number(port) + ' ' + redirections, SIM_PATH});
    QVERIFY(process.waitForStarted(waitMs));
    // Without its log there is no "listening on" line: the port answers when it is ready.
    Client client;
    QVERIFY(QTest::qWaitFor([&] { return client.connectTo(port); }, waitMs));
    for (const int fd : closed) {
        const QString path = "/proc/" + QString::number(process.processId()) + "/fd/" + QString::number(fd);
        QCOMPARE(QFileInfo(path).symLinkTarget(), QString("/dev/null"));
    }
    client.send(request("input", {}));
    QVERIFY(client.waitForBytes(8));
    QCOMPARE(client.received, joined({"input;0"}));
    process.terminate();
    QVERIFY(process.waitForFinished(waitMs));
}

void tst_Simulator::badFlags_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QByteArray>("message"); // the error line, after "zarvo-device-sim: error: "

    const QByteArray portRange = "--port wants a whole number from 0 to 65535, not ";
    QTest::newRow("unknown flag") << QStringList{"--bogus"} << QByteArray("Unknown option 'bogus'.");
    QTest::newRow("stray argument") << QStringList{"stray"} << QByteArray("unexpected argument \"stray\"");
    QTest::newRow("port too big") << QStringList{"--port", "65536"} << portRange + "\"65536\"";
    QTest::newRow("port not a number") << QStringList{"--port", "80x"} << portRange + "\"80x\"";
    QTest::newRow("port with a blank") << QStringList{"--port", " 8"} << portRange + "\" 8\"";
    QTest::newRow("port with a trailing blank") << QStringList{"--port=8 "} << portRange + "\"8 \"";
    QTest::newRow("port with a sign") << QStringList{"--port", "+18082"} << portRange + "\"+18082\"";
    QTest::newRow("empty port") << QStringList{"--port="} << portRange + "\"\"";
    QTest::newRow("flag without value") << QStringList{"--port"} << QByteArray("Missing value after '--port'.");
    QTest::newRow("port twice") << QStringList{"--port", "0", "--port", "1"}
                                << QByteArray("--port is given more than once");
    QTest::newRow("listen twice") << QStringList{"--listen", "127.0.0.1", "--listen=::1"}
                                  << QByteArray("--listen is given more than once");
    QTest::newRow("password twice") << QStringList{"--password", "a", "--password", "a"}
                                    << QByteArray("--password is given more than once");
    QTest::newRow("switch twice") << QStringList{"--flood", "--flood"} << QByteArray("--flood is given more than once");
    QTest::newRow("bad terminator") << QStringList{"--terminator", "cr"}
                                    << QByteArray("--terminator wants nul, lf, crlf or none, not \"cr\"");
    QTest::newRow("bad address") << QStringList{"--listen", "example"}
                                 << QByteArray("--listen wants an IP address, not \"example\"");
    QTest::newRow("address with a blank")
        << QStringList{"--listen", " 127.0.0.1"} << QByteArray("--listen wants an IP address, not \" 127.0.0.1\"");
    QTest::newRow("short address") << QStringList{"--listen", "127.1"}
                                   << QByteArray("--listen wants an IP address, not \"127.1\"");
    QTest::newRow("negative delay") << QStringList{"--delay", "-1"}
                                    << QByteArray("--delay wants a whole number from 0 to 86400000, not \"-1\"");
    QTest::newRow("zero batch") << QStringList{"--batch", "0"}
                                << QByteArray("--batch wants a whole number from 1 to 2147483647, not \"0\"");
    QTest::newRow("zero toggle") << QStringList{"--toggle-inputs", "0"}
                                 << QByteArray("--toggle-inputs wants a whole number from 1 to 86400000, not \"0\"");
    QTest::newRow("close and reset") << QStringList{"--close-after", "1", "--reset-after", "1"}
                                     << QByteArray("--close-after and --reset-after exclude each other");
    QTest::newRow("silent flood") << QStringList{"--silent", "--flood"}
                                  << QByteArray("--silent sends nothing, so it excludes --flood and --garbage");
}

void tst_Simulator::badFlags()
{
    QFETCH(QStringList, flags);
    QFETCH(QByteArray, message);

    QProcess process;
    process.start(SIM_PATH, flags);
    QVERIFY(process.waitForFinished(waitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    QCOMPARE(
        process.readAllStandardError(), "zarvo-device-sim: error: " + message + "\nTry 'zarvo-device-sim --help'.\n");
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
}

void tst_Simulator::help_data()
{
    QTest::addColumn<QString>("flag");
    QTest::newRow("--help") << "--help";
    QTest::newRow("--help-all") << "--help-all"; // listed by --help, so it must not start serving
}

void tst_Simulator::help()
{
    QFETCH(QString, flag);
    QProcess process;
    process.start(SIM_PATH, {flag});
    QVERIFY(process.waitForFinished(waitMs));
    QCOMPARE(process.exitCode(), 0);
    const QByteArray text = process.readAllStandardOutput();

    // The reference keeps a copy of the whole output, which must not drift.
    QFile doc(SIM_DOC);
    QVERIFY2(doc.open(QIODevice::ReadOnly), SIM_DOC);
    const QByteArray page = doc.readAll();
    const QByteArray open = "<!-- zarvo-device-sim --help -->\n```text\n";
    const qsizetype from = page.indexOf(open);
    QVERIFY2(from >= 0, "docs/simulator.md has no --help block");
    const qsizetype start = from + open.size();
    const QByteArray copy = page.mid(start, page.indexOf("\n```\n", start) + 1 - start);
    QVERIFY2(
        copy == text, "docs/simulator.md's --help block differs from zarvo-device-sim --help: paste the new output");

    // Every flag the parser knows is described, in --help and in the manual.
    QFile man(SIM_MAN);
    QVERIFY2(man.open(QIODevice::ReadOnly), SIM_MAN);
    const QByteArray manual = man.readAll().replace("\\-", "-");
    for (const char* flag : {"--listen", "--port", "--devices", "--password", "--terminator", "--log-requests",
             "--toggle-inputs", "--alternate-outputs", "--delay", "--split", "--batch", "--close-after",
             "--reset-after", "--flood", "--garbage", "--silent"}) {
        QVERIFY2(text.contains(QByteArray("  ") + flag + " "), flag);
        QVERIFY2(manual.contains(QByteArray(".TP\n.BI ") + flag + ' ')
                || manual.contains(QByteArray(".TP\n.B ") + flag + '\n')
                || manual.contains(QByteArray(".TP\n.BR ") + flag + ' '),
            QByteArray("the manual does not describe ") + flag);
    }
}

QTEST_GUILESS_MAIN(tst_Simulator)
#include "tst_Simulator.moc"
