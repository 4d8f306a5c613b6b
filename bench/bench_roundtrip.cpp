// Round trip: a real click on "Read" for the outputs until both output boxes
// show the reply (the paint events of both after their change), in our
// window and in the ordinary Qt client (bench/ordinary_client.cpp), each
// against a simulator of its own, beside a plain blocking socket doing the
// same exchange (the physical limit). Alternate blocks of each, so that
// drift of the machine hits all alike.
//
// The simulator runs with --alternate-outputs: every "read outputs" flips
// both outputs, so each reply the window gets differs from what its boxes
// show. Plain-socket blocks flip the device too, so their length is even:
// then the window's next reply is still the opposite of its boxes.

#include "benchutil.h"
#include "ordinary_client.h"
#include "zarvo/Protocol.h"
#include "row3.h"
#include "wirecount.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace Bench;

namespace {

int plainConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Bounded: a reply that never comes fails the read after 2 s.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(std::uint16_t(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request and its reply, up to and including the NUL. read(), not
// recv(), so the window's reply counter never sees this socket.
bool plainExchange(int fd, const std::string& line)
{
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return false;
    char buf[256];
    while (true) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) return false;
        if (std::memchr(buf, '\0', std::size_t(got))) return true;
    }
}

} // namespace

namespace {

// One window's click on "Read all" under the outputs, timed until both
// output boxes have painted the reply's new tick.
class Clicker : public QObject {
public:
    Clicker(QApplication& app, QCheckBox* box0, QCheckBox* box1, QAbstractButton* read)
        : m_app(app)
        , m_read(read)
    {
        m_boxes[0] = box0;
        m_boxes[1] = box1;
        for (int i = 0; i < 2; ++i) {
            m_boxes[i]->installEventFilter(this);
            QObject::connect(m_boxes[i], &QCheckBox::toggled, this, [this, i] {
                m_pending[i] = m_waiting;
                check();
            });
        }
    }

    // Microseconds from the release to both paints; -1 when the reply did not
    // come within 2 s. changedUs: to both boxes changed, before their paint.
    double once(double* changedUs = nullptr, std::int64_t* releasedAt = nullptr)
    {
        m_want[0] = !m_boxes[0]->isChecked();
        m_want[1] = !m_boxes[1]->isChecked();
        // The press is painted long before a person lets go.
        QTest::mousePress(m_read, Qt::LeftButton);
        m_app.processEvents();
        m_app.processEvents();
        m_waiting = true;
        const std::int64_t t0 = releaseAt = nowNs();
        QTest::mouseRelease(m_read, Qt::LeftButton);
        if (releasedAt) *releasedAt = nowNs();
        const std::int64_t deadline = t0 + 2000000000;
        while ((m_waiting || painting()) && nowNs() < deadline) m_app.processEvents(QEventLoop::WaitForMoreEvents);
        if (m_waiting || painting()) {
            // Resynchronise: let late replies land, then carry on.
            m_pending[0] = m_pending[1] = m_waiting = false;
            ++lost;
            spin(200);
            return -1;
        }
        if (changedUs) *changedUs = double(changedAt - t0) / 1000.0;
        return double(m_paintedAt - t0) / 1000.0;
    }

    int lost = 0;
    std::int64_t releaseAt = 0; // when the last timed release began
    std::int64_t changedAt = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            for (int i = 0; i < 2; ++i)
                if (watched == m_boxes[i] && m_pending[i]) {
                    m_pending[i] = false;
                    if (!m_pending[1 - i]) m_paintedAt = nowNs();
                }
        return false;
    }

private:
    bool painting() const { return m_pending[0] || m_pending[1]; }
    void check()
    {
        if (m_waiting && m_boxes[0]->isChecked() == m_want[0] && m_boxes[1]->isChecked() == m_want[1]) {
            changedAt = nowNs();
            m_waiting = false;
        }
    }

    QApplication& m_app;
    QAbstractButton* m_read;
    QCheckBox* m_boxes[2] = {};
    bool m_pending[2] = {};
    bool m_want[2] = {};
    bool m_waiting = false;
    std::int64_t m_paintedAt = 0;
};

bool connectOrdinary(OrdinaryClient& o, int port)
{
    o.show();
    (void)QTest::qWaitForWindowExposed(&o, 5000);
    QTest::keyClicks(o.ed_ip, QStringLiteral("127.0.0.1"));
    o.ed_port->clear();
    QTest::keyClicks(o.ed_port, QString::number(port));
    QTest::mouseClick(o.bt_connect, Qt::LeftButton);
    return QTest::qWaitFor([&] { return o.isConnected(); }, 5000);
}

} // namespace

int main(int argc, char** argv)
{
    // offscreen unless the caller chose a platform: bench.sh also runs this
    // on xcb under Xvfb, where painting ends in a real X server.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int total = int(numberArg(argc, argv, "--requests", 10000));
    const int block = int(numberArg(argc, argv, "--block", 500)) & ~1; // even, see above
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    // Each window has a device of its own, so that every read it makes
    // flips what it shows; the plain socket shares ours, in even blocks.
    Simulator sim, simOrdinary;
    if (!sim.start(simPath(argc, argv), {"--alternate-outputs"})
        || !simOrdinary.start(simPath(argc, argv), {"--alternate-outputs"})) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    Window win;
    Wire::captureNextConnect(sim.port());
    if (!win.connectTo(sim.port())) {
        std::fprintf(stderr, "window did not connect\n");
        return 1;
    }
    OrdinaryClient ordinary;
    if (!connectOrdinary(ordinary, simOrdinary.port())) {
        std::fprintf(stderr, "ordinary client did not connect\n");
        return 1;
    }
    const int fd = plainConnect(sim.port());
    if (fd < 0) {
        std::fprintf(stderr, "plain socket did not connect\n");
        return 1;
    }
    auto* w = win.w.get();
    const std::string line = requestLine(Request::ReadOutputs, "");
    // WaitForMoreEvents below sleeps until something happens; this keeps every
    // wait bounded even if the reply never comes.
    QTimer watchdog;
    watchdog.start(100);
    // The connect reads are answered before the clicks begin.
    spin(300);

    Clicker ours(app, w->cb_output0, w->cb_output1, w->bt_outputsread);
    Clicker theirs(app, ordinary.cb_output0, ordinary.cb_output1, ordinary.bt_outputsread);
    // Where our time goes: the click itself (until the release returns, the
    // request sent), until the reply is taken with recv(), from there to
    // both boxes changed, and on to both painting.
    std::vector<double> clickPhase, waitPhase, applyPhase, paintPhase, changed, changedOrdinary;
    auto oursOnce = [&]() -> double {
        double toChange = 0;
        std::int64_t released = 0;
        const double us = ours.once(&toChange, &released);
        if (us < 0) return us;
        clickPhase.push_back(double(released - ours.releaseAt) / 1000.0);
        waitPhase.push_back(double(Wire::lastRecvNs() - released) / 1000.0);
        applyPhase.push_back(double(ours.changedAt - Wire::lastRecvNs()) / 1000.0);
        changed.push_back(toChange);
        paintPhase.push_back(us - toChange);
        return us;
    };
    auto ordinaryOnce = [&]() -> double {
        double toChange = 0;
        const double us = theirs.once(&toChange);
        if (us >= 0) changedOrdinary.push_back(toChange);
        return us;
    };
    auto plainOnce = [&]() -> double {
        const std::int64_t t0 = nowNs();
        if (!plainExchange(fd, line)) return -1;
        return double(nowNs() - t0) / 1000.0;
    };

    // Warm-up of all paths: caches, the devices' first replies, lazy Qt set-up.
    for (int i = 0; i < 200; ++i) {
        oursOnce();
        ordinaryOnce();
        plainOnce();
        plainOnce();
    }
    spin(50);
    const int warmLost = ours.lost + theirs.lost;
    clickPhase.clear(), waitPhase.clear(), applyPhase.clear(), paintPhase.clear(), changed.clear();
    changedOrdinary.clear();

    std::vector<double> client, other, plain;
    int plainFailed = 0;
    for (int done = 0; done < total; done += block) {
        for (int i = 0; i < block; ++i)
            if (const double us = oursOnce(); us >= 0) client.push_back(us);
        app.processEvents(); // the last repaints outside the next block
        for (int i = 0; i < block; ++i)
            if (const double us = ordinaryOnce(); us >= 0) other.push_back(us);
        app.processEvents();
        for (int i = 0; i < block; ++i) {
            const double us = plainOnce();
            if (us >= 0)
                plain.push_back(us);
            else
                ++plainFailed;
        }
    }
    ::close(fd);
    std::printf("our phases (median us): click+send %.1f, until recv %.1f, recv to boxes %.1f, "
                "boxes to their paint %.1f\n",
        median(clickPhase), median(waitPhase), median(applyPhase), median(paintPhase));
    const bool healthy = ours.lost + theirs.lost == warmLost && plainFailed == 0 && win.reports.isEmpty()
        && w->ClientSocket1->active() && ordinary.isConnected();

    const double cm = median(client), om = median(other), pm = median(plain);
    const double c99 = percentile(client, 99), o99 = percentile(other, 99), p99 = percentile(plain, 99);
    std::printf("round trip: ours n=%zu median=%.1fus p99=%.1fus | ordinary n=%zu median=%.1fus p99=%.1fus | plain "
                "n=%zu median=%.1fus p99=%.1fus | lost=%d+%d (warm-up %d) plain-failed=%d reports=%lld\n",
        client.size(), cm, c99, other.size(), om, o99, plain.size(), pm, p99, ours.lost, theirs.lost, warmLost,
        plainFailed, (long long)win.reports.size());
    const std::string platform = QGuiApplication::platformName().toStdString();
    const std::string n = std::to_string(client.size()) + "+" + std::to_string(other.size()) + "+"
        + std::to_string(plain.size()) + " req";
    // The plain socket stands in the floor's column.
    const double med[3] = {cm, om, pm}, p99s[3] = {c99, o99, p99};
    row3("click to display, " + platform + ": median (" + n + ", floor: plain socket)", "us", med, "<= ordinary",
        cm <= om && healthy, "%.1f");
    row3("click to display, " + platform + ": p99", "us", p99s, "info", healthy, "%.1f");
    const double ch[3] = {median(changed), median(changedOrdinary), pm};
    row3("click to display, " + platform + ": median to the boxes changed, before their paint", "us", ch, "info",
        healthy, "%.1f");
    return healthy ? 0 : 1;
}
