// The simulated device under clients that push it to its limits: one that
// sends without reading, more connections than it has descriptors, floods of
// rejected lines. Each runs the built program over real loopback connections
// and looks at the process from outside (/proc, its log).

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include "support/Simulator.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int waitMs = Simulator::waitMs;

QByteArray request(const QByteArray& path, const QByteArray& suffix = "&")
{
    return "GET /" + path + "?PW=" + suffix;
}

// Raw loopback connections, closed when the set goes.
class Connections {
public:
    ~Connections()
    {
        for (const int fd : m_fds) closeOne(fd);
    }

    // A connected socket, or -1. The kernel completes the connection even
    // when the device has not accepted it yet.
    int open(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        m_fds.push_back(fd);
        return fd;
    }

    // A socket bound to 127.0.0.1:port (0: a free one), not listening; the
    // port bound, or 0. Bound without SO_REUSEADDR, so that it fails where
    // any other socket has the port (one another test holds with
    // SO_REUSEADDR for a server it is about to start, or a connection's in
    // TIME_WAIT), and then given SO_REUSEADDR, which the device also sets,
    // so that it may bind the port too, while other programs may not.
    quint16 reserve(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        m_fds.push_back(fd);
        const int one = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0
            || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            return 0;
        return ntohs(address.sin_port);
    }

    void closeOne(int fd)
    {
        if (fd >= 0) ::close(fd);
        std::erase(m_fds, fd);
    }

    std::size_t size() const { return m_fds.size(); }
    int at(std::size_t i) const { return m_fds[i]; }

private:
    std::vector<int> m_fds;
};

bool sendAll(int fd, const QByteArray& bytes)
{
    return ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// Reads until `count` bytes have come or `waitMs` has passed without any.
QByteArray receive(int fd, qsizetype count)
{
    QByteArray bytes;
    for (int reads = 0; bytes.size() < count && reads < 100000; ++reads) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) break;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, std::min<qsizetype>(sizeof chunk, count - bytes.size()), 0);
        if (n <= 0) break;
        bytes.append(chunk, n);
    }
    return bytes;
}

// The counts of the "rejected: N more (REASON)" lines in a log, by reason.
QMap<QByteArray, qint64> summedRejections(const QByteArray& log)
{
    // Only counts grouped by thousands ("41,234") are read.
    static const QRegularExpression summary("\\nrejected: ([0-9]{1,3}(?:,[0-9]{3})*) more \\(([a-z ]+)\\)(?=\\n)");
    QMap<QByteArray, qint64> sums;
    for (const QRegularExpressionMatch& m : summary.globalMatch(QString::fromLatin1(log)))
        sums[m.captured(2).toLatin1()] += m.captured(1).remove(u',').toLongLong();
    return sums;
}

// A field of /proc/PID/status in kB ("VmRSS"), -1 when it cannot be read.
qint64 statusKb(qint64 pid, const QByteArray& name)
{
    QFile status("/proc/" + QString::number(pid) + "/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':')) return line.mid(name.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// User plus system CPU time of a process so far, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat("/proc/" + QString::number(pid) + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses: utime and
    // stime are the 12th and 13th of them.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

} // namespace

class tst_SimLimits : public QObject {
    Q_OBJECT

private slots:
    void clientThatDoesNotRead();
    void descriptorLimit();
    void fleetDescriptorLimit();
    void descriptorWarning_data();
    void descriptorWarning();
    void fleetOnFreePorts();
    void startFailures_data();
    void startFailures();
    void rejectionFlood_data();
    void rejectionFlood();
    void junkInTheLog_data();
    void junkInTheLog();
    void requestsInTheLog_data();
    void requestsInTheLog();
};

void tst_SimLimits::clientThatDoesNotRead()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Simulator sim;
    // This test blocks the event loop while it sends; with its log in a pipe
    // the device would stall on stdout, which looks like holding back.
    sim.logToFile(dir.filePath("log"));
    // Under AddressSanitizer freed memory is held back for a while (up to
    // 256 MB by default) and counts in VmRSS; with that kept small, what is
    // measured is what the device itself holds. Other builds ignore it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", (asan.isEmpty() ? asan : asan + ':') + "quarantine_size_mb=1");
    sim.process().setProcessEnvironment(environment);
    QVERIFY(sim.start());
    const qint64 pid = sim.process().processId();

    Connections connections;
    const int fd = connections.open(sim.port());
    QVERIFY(fd >= 0);
    const QByteArray line = request("input");
    const QByteArray reply("input;0\0", 8);
    QVERIFY(sendAll(fd, line));
    QCOMPARE(receive(fd, reply.size()), reply);
    const qint64 before = statusKb(pid, "VmRSS");
    QVERIFY(before > 0);

    // Requests as fast as they go, no reply read, until the device has held
    // the client back for a second, or 120 MB (8 million requests) are out;
    // a device that took them all would hold their replies in memory.
    const qint64 budget = 8'000'000 * line.size();
    const QByteArray burst = line.repeated(10'000);
    qint64 sent = 0;
    for (int idlePolls = 0; idlePolls < 5 && sent < budget;) {
        // From where the last send stopped, so that every line goes out whole.
        const qsizetype from = sent % burst.size();
        const ssize_t n = ::send(
            fd, burst.constData() + from, static_cast<size_t>(burst.size() - from), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            idlePolls = 0;
            continue;
        }
        QVERIFY2(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR), strerror(errno));
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) ++idlePolls;
    }
    const qint64 after = statusKb(pid, "VmRSS");
    qInfo("sent %lld bytes before being held back; VmRSS %lld kB -> %lld kB", sent, before, after);
    QVERIFY2(sent < budget, "the device read everything the client sent");
    QVERIFY2(after - before < 16 * 1024, "the device grew by 16 MB or more");

    // Reading again lets the device go on where it stopped: the replies come
    // in order, far more of them than fit in what it held.
    const qsizetype wanted = 1024 * 1024;
    const QByteArray replies = receive(fd, wanted);
    QCOMPARE(replies.size(), wanted);
    QCOMPARE(replies, reply.repeated(wanted / reply.size()));
    // Nothing was judged too early while the device held back, half a line
    // and its rest in the kernel.
    QCOMPARE(field(sim.stats(), "rejected"), 0);
    connections.closeOne(fd);
    QVERIFY(sim.waitFor("\ndisconnected: "));
    SIM_FINISHES(sim);
}

void tst_SimLimits::descriptorLimit()
{
    if (QStandardPaths::findExecutable("prlimit").isEmpty()) QSKIP("prlimit (util-linux) is not installed");
    Simulator sim;
    QVERIFY(sim.start({}, {"prlimit", "--nofile=256"}));
    const qint64 pid = sim.process().processId();

    // More connections than the device has descriptors: the last ones wait
    // in the kernel's queue.
    Connections connections;
    for (int i = 0; i < 300; ++i) QVERIFY(connections.open(sim.port()) >= 0);
    const QByteArray at = "127.0.0.1:" + QByteArray::number(sim.port());
    const QByteArray refusal = "\ncannot accept connections on " + at
        + ": out of file descriptors (256 allowed, 8 kept free); waiting for a connection to close\n";
    QVERIFY2(sim.waitFor(refusal), sim.output().right(500));

    // Waiting for a descriptor costs nothing: a device that kept trying would
    // use the whole second.
    const qint64 ticksBefore = cpuTicks(pid);
    QTest::qWait(1000);
    const qint64 ticks = cpuTicks(pid) - ticksBefore;
    qInfo("CPU at the descriptor limit: %lld ticks of %ld in one second", ticks, sysconf(_SC_CLK_TCK));
    QVERIFY(ticksBefore >= 0);
    QVERIFY2(ticks < sysconf(_SC_CLK_TCK) / 4, "busy while out of descriptors");

    // The last connection is one that waits. Once others close, it is taken
    // and served.
    const int last = connections.at(connections.size() - 1);
    QVERIFY(sendAll(last, request("output")));
    for (int i = 0; i < 100; ++i) connections.closeOne(connections.at(0));
    QVERIFY2(sim.waitForLine("accepting connections again on " + at), sim.output().right(500));
    QCOMPARE(receive(last, 9), QByteArray("output;0\0", 9));
    QCOMPARE(sim.output().count("\ncannot accept connections on "), 1);
    SIM_FINISHES(sim);
}

// The devices listening, by the "listening on 127.0.0.1:PORT" lines of a log.
static QList<quint16> listeningPorts(const QByteArray& log)
{
    static const QRegularExpression line(
        "^listening on 127\\.0\\.0\\.1:([0-9]+)$", QRegularExpression::MultilineOption);
    QList<quint16> ports;
    for (const QRegularExpressionMatch& m : line.globalMatch(QString::fromLatin1(log)))
        ports << m.captured(1).toUShort();
    return ports;
}

// Descriptors are the process's: in a fleet, the devices that run out are
// mostly ones whose own clients are not the ones that close. Each must take
// its waiting client once any connection of the process closes, and say so
// with its port.
void tst_SimLimits::fleetDescriptorLimit()
{
    constexpr int devices = 30;
    Simulator sim;
    // As a shell would start it: `ulimit -n` sets the soft and the hard limit.
    QVERIFY(sim.start({"--devices", QString::number(devices)}, {"sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""}));
    QVERIFY2(sim.waitForLine("warning: the descriptor limit is 64; 30 devices with a client each need about 92 "
                             "(raise it before the start: ulimit -n 92 in the shell, LimitNOFILE=92 in a systemd "
                             "unit)"),
        sim.output().right(500));
    const QList<quint16> ports = listeningPorts(sim.output());
    QCOMPARE(ports.size(), devices);

    // Device 0 takes what descriptors there are; then one client comes to
    // each of the others, which all find the process out of them.
    Connections first;
    for (int i = 0; i < 40; ++i) QVERIFY(first.open(ports[0]) >= 0);
    QVERIFY2(sim.waitFor("\ncannot accept connections on 127.0.0.1:" + QByteArray::number(ports[0]) + ": "),
        sim.output().right(500));
    Connections others;
    for (int k = 1; k < devices; ++k) QVERIFY(others.open(ports[k]) >= 0);
    QVERIFY2(sim.waitFor("\ncannot accept connections", devices), sim.output().right(1500));

    // Only device 0's clients close; every other device is then served.
    while (first.size() > 0) first.closeOne(first.at(0));
    for (int k = 1; k < devices; ++k) {
        const int fd = others.at(0);
        QVERIFY(sendAll(fd, request("output")));
        QVERIFY2(receive(fd, 9) == QByteArray("output;0\0", 9),
            "device " + QByteArray::number(k) + " never answered: " + sim.output().right(1500));
        others.closeOne(fd);
    }
    for (const quint16 port : ports) {
        const QByteArray at = "127.0.0.1:" + QByteArray::number(port);
        QVERIFY2(sim.waitForLine("accepting connections again on " + at), at + ": " + sim.output().right(1500));
        QCOMPARE(sim.output().count("\ncannot accept connections on " + at + ": "), 1);
    }
    SIM_FINISHES(sim);
}

void tst_SimLimits::descriptorWarning_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("nofile");
    QTest::addColumn<QByteArray>("warning");

    QTest::newRow("one device") << 1 << 24
                                << QByteArray("warning: the descriptor limit is 24; 1 device with a client needs about "
                                              "34 (raise it before the start: ulimit -n 34 in the shell, "
                                              "LimitNOFILE=34 in a systemd unit)");
    QTest::newRow("a fleet") << 40 << 80
                             << QByteArray("warning: the descriptor limit is 80; 40 devices with a client each need "
                                           "about 112 (raise it before the start: ulimit -n 112 in the shell, "
                                           "LimitNOFILE=112 in a systemd unit)");
}

// The warning of a start whose limit holds the listeners but not a client
// each says how to raise it.
void tst_SimLimits::descriptorWarning()
{
    QFETCH(int, devices);
    QFETCH(int, nofile);
    QFETCH(QByteArray, warning);
    Simulator sim;
    QVERIFY(sim.start({"--devices", QString::number(devices)},
        {"sh", "-c", "ulimit -n " + QString::number(nofile) + " && exec \"$0\" \"$@\""}));
    QVERIFY2(sim.waitForLine(warning), sim.output().right(500));
    QCOMPARE(listeningPorts(sim.output()).size(), devices);
    SIM_FINISHES(sim);
}

static int firstEphemeralPort();

// A fleet on --port 0 binds its ports in order below the kernel's ephemeral
// ones (a search by the kernel for each took seconds at 10,000 devices, and
// the ephemeral ports are the clients'), each a port of its own: a second
// fleet started beside it shares none of them, and every device answers.
void tst_SimLimits::fleetOnFreePorts()
{
    constexpr int devices = 200;
    const int ephemeral = firstEphemeralPort();
    if (ephemeral - 1024 < 4 * devices) QSKIP("too few ports below the ephemeral range here");
    Simulator first, second;
    QVERIFY(first.start({"--devices", QString::number(devices)}));
    QVERIFY(second.start({"--devices", QString::number(devices)}));
    QVERIFY(first.waitFor("\nlistening on ", devices - 1) && second.waitFor("\nlistening on ", devices - 1));
    const QList<quint16> ports = listeningPorts(first.output()) + listeningPorts(second.output());
    QCOMPARE(ports.size(), 2 * devices);
    QCOMPARE(QSet<quint16>(ports.begin(), ports.end()).size(), 2 * devices);
    for (const quint16 port : ports)
        QVERIFY2(port >= 1024 && port < ephemeral, QByteArray::number(port) + " is an ephemeral port");
    Connections connections;
    for (const quint16 port : ports) {
        const int fd = connections.open(port);
        QVERIFY(fd >= 0);
        QVERIFY(sendAll(fd, request("input")));
        QCOMPARE(receive(fd, 8), QByteArray("input;0\0", 8));
        connections.closeOne(fd);
    }
    SIM_FINISHES(first);
    SIM_FINISHES(second);
}

void tst_SimLimits::startFailures_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("taken");          // the device whose port the test holds, -1 for none (then --port 0)
    QTest::addColumn<int>("nofile");         // the descriptor limit, 0 to leave it
    QTest::addColumn<QByteArray>("message"); // on stderr; %1 is the port taken

    QTest::newRow("first port taken") << 3 << 0 << 0
                                      << QByteArray("cannot listen on 127.0.0.1 port %1: Address already in use\n");
    QTest::newRow("a port inside the range taken")
        << 3 << 1 << 0 << QByteArray("cannot listen on 127.0.0.1 port %1: Address already in use\n");
    QTest::newRow("last port taken") << 3 << 2 << 0
                                     << QByteArray("cannot listen on 127.0.0.1 port %1: Address already in use\n");
    QTest::newRow("too few descriptors for the listeners")
        << 100 << -1 << 64
        << QByteArray("cannot listen on 127.0.0.1 port 0 (any free one): Too many open files (the descriptor limit "
                      "is 64; 100 devices need one each to listen, and one per client)\n");
}

static int firstEphemeralPort()
{
    QFile range("/proc/sys/net/ipv4/ip_local_port_range");
    const int low = range.open(QIODevice::ReadOnly) ? range.readAll().simplified().split(' ').value(0).toInt() : 0;
    return low > 10000 ? low : 32768;
}

// Every device is bound before any is announced: a failure says why on
// stderr, prints no "listening on" line at all and ends with 1, so that a
// script waiting for the lines never sees devices that then vanish.
void tst_SimLimits::startFailures()
{
    QFETCH(int, devices);
    QFETCH(int, taken);
    QFETCH(int, nofile);
    QFETCH(QByteArray, message);
    if (nofile > 0 && QStandardPaths::findExecutable("prlimit").isEmpty())
        QSKIP("prlimit (util-linux) is not installed");

    // A range of ports reserved here (see reserve()), tried again where a
    // port of it is another's, and one of them taken: listening. It is
    // sought below the kernel's ephemeral ports, where the connections of
    // whatever else runs (a benchmark with thousands of sockets) leave no
    // gaps to fill.
    quint16 base = 0;
    Connections range;
    const int below = firstEphemeralPort();
    for (int tries = 0; taken >= 0 && tries < 50 && base == 0; ++tries) {
        base = quint16(QRandomGenerator::global()->bounded(10000, std::max(10001, below - devices)));
        for (int k = 0; base != 0 && k < devices; ++k) {
            if (range.reserve(quint16(base + k)) == 0) base = 0;
        }
        while (base == 0 && range.size() > 0) range.closeOne(range.at(0));
    }
    QVERIFY(taken < 0 || (base != 0 && ::listen(range.at(std::size_t(taken)), 1) == 0));

    QStringList command{SIM_PATH, "--devices", QString::number(devices), "--port", QString::number(base)};
    if (nofile > 0) command = QStringList{"prlimit", "--nofile=" + QString::number(nofile)} + command;
    QProcess process;
    process.start(command.first(), command.mid(1));
    QVERIFY(process.waitForFinished(waitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QCOMPARE(
        process.readAllStandardError(), "zarvo-device-sim: " + message.replace("%1", QByteArray::number(base + taken)));
}

void tst_SimLimits::rejectionFlood_data()
{
    QTest::addColumn<bool>("leave"); // the client goes before the first summary is due

    QTest::newRow("client stays") << false;
    QTest::newRow("client leaves") << true;
}

void tst_SimLimits::rejectionFlood()
{
    QFETCH(bool, leave);

    Simulator sim("pw");
    QVERIFY(sim.start());
    Connections connections;
    const int fd = connections.open(sim.port());
    QVERIFY(fd >= 0);
    // 100,000 unknown lines, then 1,000 with a wrong password, then a right one.
    QVERIFY(
        sendAll(fd, QByteArray("GET /xx").repeated(100'000) + request("input").repeated(1000) + "GET /input?PW=pw&"));
    QCOMPARE(receive(fd, 8), QByteArray("input;0\0", 8));
    // The first few in full, then every rejection counted once in a summary;
    // for a client that leaves, what is counted is said before its end.
    const QMap<QByteArray, qint64> want{{"unknown request", 100'000 - 5}, {"wrong password", 1000}};
    if (leave) {
        connections.closeOne(fd);
        QVERIFY(sim.waitFor("\ndisconnected: "));
        QCOMPARE(summedRejections(sim.output().left(sim.output().indexOf("\ndisconnected: ") + 1)), want);
    }
    QVERIFY2(QTest::qWaitFor([&] { return summedRejections(sim.output()) == want; }, waitMs), sim.output().right(500));
    QCOMPARE(sim.output().count("\nrejected: unknown request: GET /xx\n"), 5);
    const qsizetype lines = sim.output().count("\nrejected: ");
    QVERIFY2(lines <= 5 + 2 * 3, QByteArray::number(lines)); // a summary a second for each reason
    QCOMPARE(field(sim.stats(), "rejected"), 101'000);
    SIM_FINISHES(sim);
}

void tst_SimLimits::junkInTheLog_data()
{
    QTest::addColumn<QByteArray>("bytes"); // sent first
    QTest::addColumn<QByteArray>("later"); // sent once the device has logged a drop, with a right request line
    QTest::addColumn<QByteArray>("logged");
    QTest::addColumn<QByteArray>("notLogged");
    QTest::addColumn<int>("mostDropped"); // "dropped:" lines
    // Megabytes without a request line cost one line, not one per 64 KiB.
    QTest::newRow("8 MiB without a request line")
        << QByteArray(8 << 20, 'x') << QByteArray() << QByteArray("\ndropped: ") << QByteArray("xxxxxxxxxx") << 1;
    // The tail of an over-long line is dropped with it: it may be the rest
    // of a wrong password.
    QTest::newRow("a wrong password over 64 KiB")
        << request("input", QByteArray(70'000, 'S')) << QByteArray("guessTAIL&") << QByteArray("\ndropped: ")
        << QByteArray("TAIL") << 1;
    // A rejected line is told by its first 80 bytes and its length.
    QTest::newRow("a long unknown line") << "GET /" + QByteArray(500, 'y') << QByteArray()
                                         << QByteArray("\nrejected: unknown request: GET /" + QByteArray(75, 'y')
                                                + "\u2026 (505 bytes)\n")
                                         << QByteArray(76, 'y') << 0;
    QTest::newRow("a long unknown line with a password")
        << "GET /" + QByteArray(100, 'z') + "?PW=guess&" << QByteArray()
        << QByteArray("\nrejected: unknown request: GET /" + QByteArray(75, 'z') + "\u2026 (115 bytes)\n")
        << QByteArray("guess") << 0;
}

void tst_SimLimits::junkInTheLog()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, later);
    QFETCH(QByteArray, logged);
    QFETCH(QByteArray, notLogged);
    QFETCH(int, mostDropped);
    Simulator sim("pw");
    QVERIFY(sim.start());
    Connections connections;
    const int fd = connections.open(sim.port());
    QVERIFY(fd >= 0);
    if (!later.isEmpty()) {
        QVERIFY(sendAll(fd, bytes));
        QVERIFY2(sim.waitFor("\ndropped: "), sim.output().right(500));
        bytes = later;
    }
    QVERIFY(sendAll(fd, bytes + "GET /input?PW=pw&"));
    QCOMPARE(receive(fd, 8), QByteArray("input;0\0", 8));
    connections.closeOne(fd);
    QVERIFY(sim.waitFor("\ndisconnected: "));
    const QByteArray& log = sim.output();
    QVERIFY2(log.contains(logged), log.right(500));
    QVERIFY2(!log.contains(notLogged), log.right(500));
    QVERIFY2(log.count("\ndropped: ") <= mostDropped, log.right(500));
    QByteArray why;
    QVERIFY2(sim.finish(&why), why);
}

void tst_SimLimits::requestsInTheLog_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<int>("requests"); // valid ones, in one write
    QTest::addColumn<int>("inFull");   // "request:" lines with the line; -1: at least 1,000, and fewer than sent

    QTest::newRow("1,000 in a second: each logged") << QStringList{} << 1000 << 1000;
    QTest::newRow("5,000 pipelined: counted past 1,000") << QStringList{} << 5000 << -1;
    QTest::newRow("--log-requests all") << QStringList{"--log-requests", "all"} << 5000 << 5000;
    QTest::newRow("--log-requests off") << QStringList{"--log-requests", "off"} << 5000 << 0;
}

// A client that pipelines valid requests costs the log a count a second,
// not a line each; every request is still accounted for, and the lines of
// the connection itself stay.
void tst_SimLimits::requestsInTheLog()
{
    QFETCH(QStringList, flags);
    QFETCH(int, requests);
    QFETCH(int, inFull);
    // To a file: this test reads its replies without running its event
    // loop, which would leave a pipe unread and hold the device up.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Simulator sim("pw");
    sim.logToFile(dir.filePath("log"));
    QVERIFY(sim.start(flags));
    Connections connections;
    const int fd = connections.open(sim.port());
    QVERIFY(fd >= 0);
    QVERIFY(sendAll(fd, QByteArray("GET /output?PW=pw&").repeated(requests)));
    QCOMPARE(receive(fd, 9 * qsizetype(requests)), QByteArray("output;0\0", 9).repeated(requests));
    connections.closeOne(fd);
    QVERIFY(sim.waitFor("\ndisconnected: "));
    const QByteArray& log = sim.output();
    const qsizetype full = log.count("\nrequest: GET /output?PW=***&\n");
    static const QRegularExpression summary(
        "\\nrequest: ([0-9]{1,3}(?:,[0-9]{3})*) more \\(over 1,000 a second\\)(?=\\n)");
    qint64 counted = 0;
    for (const QRegularExpressionMatch& m : summary.globalMatch(QString::fromLatin1(log)))
        counted += m.captured(1).remove(u',').toLongLong();
    if (inFull >= 0)
        QVERIFY2(full == inFull, QByteArray::number(full) + " in full: " + log.right(300));
    else
        QVERIFY2(full >= 1000 && full < requests, QByteArray::number(full) + " in full: " + log.right(300));
    // Counted or in full, each request is in the log, unless it is off.
    QCOMPARE(full + counted, inFull == 0 ? 0 : requests);
    QCOMPARE(log.count("\nconnected: "), 1);
    QCOMPARE(field(sim.stats(), "requests"), requests);
    SIM_FINISHES(sim);
}

QTEST_GUILESS_MAIN(tst_SimLimits)
#include "tst_SimLimits.moc"
