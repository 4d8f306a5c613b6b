#include "zarvo/Dial.h"
#include "zarvo/Dialer.h"
#include "support/Loopback.h"

#include <QtTest>

#include <cerrno>
#include <poll.h>
#include <sys/un.h>

// A dial as a script: "+N" lets N ms pass, "fail I" says address I failed;
// after each step the addresses due are started. The log shows each start
// as "I@ms" and the end as "over@ms".
static QString dialLog(const QList<int>& families, int timeoutMs, const QStringList& steps)
{
    using std::chrono::milliseconds;
    const Dial::Clock::time_point t0{};
    Dial::Clock::time_point now = t0;
    std::vector<int> f;
    for (int v : families) f.push_back(v == 6 ? AF_INET6 : AF_INET);
    Dial dial(f, now, milliseconds(timeoutMs));
    QStringList log;
    const auto at = [&] { return QString::number(std::chrono::duration_cast<milliseconds>(now - t0).count()); };
    const auto start = [&] {
        for (std::size_t i : dial.due(now)) log << QString("%1@%2").arg(i).arg(at());
        if (dial.over(now) && !log.last().startsWith("over")) log << "over@" + at();
    };
    log << "";
    start();
    for (const QString& step : steps) {
        if (step.startsWith('+')) {
            const auto until = now + milliseconds(step.mid(1).toInt());
            // Wakes at each deadline on the way, as a program's timer does.
            for (int wakes = 0; wakes < 100 && dial.deadline() && *dial.deadline() <= until; ++wakes) {
                now = std::max(now, *dial.deadline());
                start();
                if (dial.over(now)) break;
            }
            now = until;
        } else if (step.startsWith("fail ")) {
            dial.failed(std::size_t(step.mid(5).toInt()), now);
        }
        start();
    }
    log.removeFirst();
    return log.join(' ');
}

class tst_Dial : public QObject {
    Q_OBJECT
private slots:
    void order_data();
    void order();
    void attempts_data();
    void attempts();
    void refusedIPv6ThenIPv4OverLoopback();
    void dialer_data();
    void dialer();
};

void tst_Dial::order_data()
{
    QTest::addColumn<QList<int>>("families");
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("two of each") << QList<int>{6, 6, 4, 4} << QList<int>{0, 2, 1, 3};
    QTest::newRow("IPv4 given first") << QList<int>{4, 4, 6} << QList<int>{2, 0, 1};
    QTest::newRow("one IPv6 among many IPv4") << QList<int>{4, 6, 4, 4} << QList<int>{1, 0, 2, 3};
    QTest::newRow("IPv4 only") << QList<int>{4, 4} << QList<int>{0, 1};
    QTest::newRow("none") << QList<int>{} << QList<int>{};
}

void tst_Dial::order()
{
    QFETCH(QList<int>, families);
    std::vector<int> f;
    for (int v : families) f.push_back(v == 6 ? AF_INET6 : AF_INET);
    QList<int> got;
    for (std::size_t i : dialOrder(f)) got << int(i);
    QTEST(got, "order");
}

void tst_Dial::attempts_data()
{
    QTest::addColumn<QList<int>>("families");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("log");
    QTest::newRow("silent addresses, 250 ms apart")
        << QList<int>{6, 6, 4} << 2000 << QStringList{"+2000"} << "0@0 2@250 1@500 over@2000";
    QTest::newRow("a refusal starts the next at once")
        << QList<int>{6, 4} << 2000 << QStringList{"+10", "fail 0", "+2000"} << "0@0 1@10 over@2000";
    QTest::newRow("all refused: over before the timeout")
        << QList<int>{6, 4} << 2000 << QStringList{"+5", "fail 0", "+5", "fail 1"} << "0@0 1@5 over@10";
    QTest::newRow("a late failure does not hold the next back")
        << QList<int>{4, 4, 4} << 2000 << QStringList{"+300", "fail 0", "+2000"} << "0@0 1@250 2@300 over@2000";
    QTest::newRow("the timeout ends it before the last start")
        << QList<int>{6, 4, 6, 4} << 600 << QStringList{"+1000"} << "0@0 1@250 2@500 over@600";
    QTest::newRow("a failure reported twice counts once")
        << QList<int>{6, 4, 4} << 2000 << QStringList{"+5", "fail 0", "fail 0", "+100"} << "0@0 1@5";
    QTest::newRow("no address") << QList<int>{} << 2000 << QStringList{} << "over@0";
}

void tst_Dial::attempts()
{
    QFETCH(QList<int>, families);
    QFETCH(int, timeout);
    QFETCH(QStringList, steps);
    QTEST(dialLog(families, timeout, steps), "log");
}

// The row of issue 25: a name that gives ::1, where nothing listens, and
// then 127.0.0.1, where the device does. Real non-blocking connects, driven
// by the policy as zarvo-ctl's poll loop drives it: the refusal starts the
// IPv4 attempt at once, well before the 250 ms.
void tst_Dial::refusedIPv6ThenIPv4OverLoopback()
{
    RawListener listener;
    const sockaddr_in four = loopbackAddress(listener.port());
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    six.sin6_port = four.sin_port; // nothing of ours listens there

    const std::vector<int> families{AF_INET6, AF_INET};
    const std::vector<std::pair<const sockaddr*, socklen_t>> addresses{
        {reinterpret_cast<const sockaddr*>(&six), socklen_t(sizeof six)},
        {reinterpret_cast<const sockaddr*>(&four), socklen_t(sizeof four)}};
    const auto t0 = Dial::Clock::now();
    Dial dial(families, t0, std::chrono::seconds(2));
    std::vector<pollfd> attempts;
    std::vector<std::size_t> of;
    std::optional<std::size_t> connected;
    for (int rounds = 0; rounds < 100 && !connected && !dial.over(Dial::Clock::now()); ++rounds) {
        for (std::size_t i : dial.due(Dial::Clock::now())) {
            const int fd = ::socket(families[i], SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0 || (::connect(fd, addresses[i].first, addresses[i].second) < 0 && errno != EINPROGRESS)) {
                if (fd >= 0) ::close(fd);
                dial.failed(i, Dial::Clock::now());
                continue;
            }
            attempts.push_back({fd, POLLOUT, 0});
            of.push_back(i);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*dial.deadline() - Dial::Clock::now());
        if (::poll(attempts.data(), attempts.size(), int(std::max<long>(0, wait.count()))) <= 0) continue;
        for (std::size_t k = 0; k < attempts.size(); ++k) {
            if (attempts[k].fd < 0 || !attempts[k].revents) continue;
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(attempts[k].fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0) {
                connected = of[k];
            } else {
                dial.failed(of[k], Dial::Clock::now());
                ::close(attempts[k].fd);
                attempts[k].fd = -1;
            }
        }
    }
    const auto took = Dial::Clock::now() - t0;
    for (const pollfd& p : attempts)
        if (p.fd >= 0) ::close(p.fd);
    QCOMPARE(connected, std::optional<std::size_t>(1));
    QVERIFY2(took < Dial::attemptDelay, qPrintable(QString::number(took.count() / 1000) + " us"));
}

// One address of a dialer row, a real socket of the test's: "4 listen" and
// "6 listen" accept on 127.0.0.1 or ::1; "4 refuse" and "6 refuse" are bound
// there but do not listen, so a connect is refused; "unix" is a path where
// nothing is, which fails with ENOENT (an error that is not a refusal).
class Place {
public:
    explicit Place(const QString& spec)
    {
        if (spec == "unix") {
            auto& un = reinterpret_cast<sockaddr_un&>(m_address.address);
            un.sun_family = AF_UNIX;
            std::snprintf(un.sun_path, sizeof un.sun_path, "/nonexistent/zarvo-dial-%d", int(::getpid()));
            m_address.length = sizeof un;
            m_ok = true;
            return;
        }
        const bool six = spec.startsWith('6');
        m_fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (six) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(m_address.address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            m_address.length = sizeof in6;
        } else {
            reinterpret_cast<sockaddr_in&>(m_address.address) = loopbackAddress(0);
            m_address.length = sizeof(sockaddr_in);
        }
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&m_address.address), m_address.length) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address.address), &m_address.length) == 0
            && (!spec.endsWith("listen") || ::listen(m_fd, 4) == 0);
        if (!m_ok) m_error = std::strerror(errno);
    }
    ~Place()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    const Dialer::Address& address() const { return m_address; }
    QString text() const { return QString::fromStdString(addressText(m_address.address, m_address.length)); }

private:
    int m_fd = -1;
    Dialer::Address m_address;
    bool m_ok = false;
    QString m_error;
};

void tst_Dial::dialer_data()
{
    QTest::addColumn<QStringList>("places");
    QTest::addColumn<QString>("result");
    // %1, %2: the places' addresses, as a message names them.
    QTest::newRow("one listening") << QStringList{"4 listen"} << "connected to %1";
    QTest::newRow("refused") << QStringList{"4 refuse"} << "Connection refused (tried %1)";
    QTest::newRow("refused, then one listening") << QStringList{"4 refuse", "4 listen"} << "connected to %2";
    QTest::newRow("the last error, not the first")
        << QStringList{"unix", "4 refuse"} << "Connection refused (tried ?, %2)";
    QTest::newRow("IPv6 refuses, IPv4 listens") << QStringList{"6 refuse", "4 listen"} << "connected to %2";
    QTest::newRow("IPv4 refuses, IPv6 listens") << QStringList{"4 refuse", "6 listen"} << "connected to %2";
    QTest::newRow("both families refuse") << QStringList{"4 refuse", "6 refuse"} << "Connection refused (tried %2, %1)";
}

// The driver over real non-blocking connects on loopback, watched as
// zarvo-ctl watches them (poll); a refusal starts the next address at
// once, so a name whose first address refuses is reached well within the
// 250 ms stagger.
void tst_Dial::dialer()
{
    QFETCH(QStringList, places);
    QFETCH(QString, result);
    std::vector<std::unique_ptr<Place>> made;
    std::vector<Dialer::Address> addresses;
    for (const QString& spec : places) {
        made.push_back(std::make_unique<Place>(spec));
        if (!made.back()->ok() && spec.startsWith('6'))
            QSKIP(qPrintable("no ::1 to bind here (" + made.back()->error() + ")"));
        QVERIFY2(made.back()->ok(), qPrintable(spec + ": " + made.back()->error()));
        addresses.push_back(made.back()->address());
        result.replace('%' + QString::number(made.size()), made.back()->text());
    }
    const auto t0 = Dialer::Clock::now();
    Dialer dialer(addresses, t0, t0 + std::chrono::seconds(2), std::chrono::seconds(2));
    dialer.step(t0);
    for (int rounds = 0; rounds < 1000 && !dialer.over(); ++rounds) {
        std::vector<pollfd> polled;
        for (int fd : dialer.attempts()) polled.push_back({fd, POLLOUT, 0});
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*dialer.deadline() - Dialer::Clock::now());
        ::poll(polled.data(), polled.size(), int(std::max<long>(0, wait.count())));
        for (const pollfd& p : polled)
            if (p.revents) dialer.writable(p.fd, Dialer::Clock::now());
        dialer.step(Dialer::Clock::now());
    }
    const auto took = Dialer::Clock::now() - t0;
    QVERIFY(dialer.over());
    const int fd = dialer.take();
    QString got = QString::fromStdString(dialer.failure());
    if (fd >= 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        QCOMPARE(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
        got = "connected to " + QString::fromStdString(addressText(peer, length));
        ::close(fd);
    }
    QCOMPARE(got, result);
    QVERIFY2(took < Dial::attemptDelay, qPrintable(QString::number(took.count() / 1000) + " us"));
}

QTEST_APPLESS_MAIN(tst_Dial)
#include "tst_Dial.moc"
