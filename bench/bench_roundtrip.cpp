// Round trip: a real click on "Read" for the outputs until both output boxes
// show the reply (the paint events of both after their change), against a
// plain blocking socket doing the same exchange with the same simulator (the
// physical limit). Alternate blocks of each, so that drift of the machine
// hits both alike.
//
// The simulator runs with --alternate-outputs: every "read outputs" flips
// both outputs, so each reply the window gets differs from what its boxes
// show. Plain-socket blocks flip the device too, so their length is even:
// then the window's next reply is still the opposite of its boxes.

#include "benchutil.h"
#include "Protocol.h"
#include "row3.h"
#include "wirecount.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace bench;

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

int main(int argc, char** argv)
{
    // offscreen unless the caller chose a platform: bench.sh also runs this
    // on xcb under Xvfb, where painting ends in a real X server.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int total = int(numberArg(argc, argv, "--requests", 10000));
    const int block = int(numberArg(argc, argv, "--block", 500)) & ~1; // even, see above
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    Simulator sim;
    if (!sim.start(simPath(argc, argv), {"--alternate-outputs"})) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    // For diagnosis only: --hidden (nothing painted), --via-click
    // (QAbstractButton::click(): no mouse events, no repaint on press),
    // --together (press and release timed together, in one pass of the loop).
    // Otherwise a click is made as a person makes it: the press, its paint
    // done, then the timed release, which is what sends the line.
    const bool viaClick = flagArg(argc, argv, "--via-click");
    const bool together = flagArg(argc, argv, "--together");
    Window win(flagArg(argc, argv, "--hidden"));
    wire::captureNextConnect(sim.port());
    if (!win.connectTo(sim.port())) {
        std::fprintf(stderr, "window did not connect\n");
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
    bool waiting = false;
    bool want0 = false, want1 = false;
    std::int64_t doneAt = 0;
    auto check = [&] {
        if (waiting && w->cb_output0->isChecked() == want0 && w->cb_output1->isChecked() == want1) {
            doneAt = nowNs();
            waiting = false;
        }
    };

    // The answer can be seen once both boxes paint their new tick: a box
    // toggled in the timed span is awaited until its next paint event.
    struct PaintWatch : QObject {
        QWidget* boxes[2] = {};
        bool pending[2] = {};
        std::int64_t at = 0;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                for (int i = 0; i < 2; ++i)
                    if (watched == boxes[i] && pending[i]) {
                        pending[i] = false;
                        if (!pending[1 - i]) at = nowNs();
                    }
            return false;
        }
        bool painting() const { return pending[0] || pending[1]; }
    } paints;
    const bool hidden = flagArg(argc, argv, "--hidden");
    paints.boxes[0] = w->cb_output0;
    paints.boxes[1] = w->cb_output1;
    w->cb_output0->installEventFilter(&paints);
    w->cb_output1->installEventFilter(&paints);
    QObject::connect(w->cb_output0, &QCheckBox::toggled, [&] { paints.pending[0] = waiting && !hidden; });
    QObject::connect(w->cb_output1, &QCheckBox::toggled, [&] { paints.pending[1] = waiting && !hidden; });
    // After the paint's: a box's last toggle still marks its paint as awaited.
    QObject::connect(w->cb_output0, &QCheckBox::toggled, check);
    QObject::connect(w->cb_output1, &QCheckBox::toggled, check);

    int lost = 0;
    // Where the client's time goes: the click itself (until the release
    // returns, the request sent), until the reply is taken with recv(), from
    // there to both boxes changed, and on to both painting.
    std::vector<double> clickPhase, waitPhase, applyPhase, paintPhase, changed;
    auto clientOnce = [&]() -> double {
        want0 = !w->cb_output0->isChecked();
        want1 = !w->cb_output1->isChecked();
        if (!viaClick && !together) {
            QTest::mousePress(w->bt_outputsread, Qt::LeftButton);
            // The press is painted long before a person lets go.
            app.processEvents();
            app.processEvents();
        }
        waiting = true;
        const std::int64_t t0 = nowNs();
        if (viaClick)
            w->bt_outputsread->click();
        else if (together)
            QTest::mouseClick(w->bt_outputsread, Qt::LeftButton);
        else
            QTest::mouseRelease(w->bt_outputsread, Qt::LeftButton);
        const std::int64_t clicked = nowNs();
        const std::int64_t deadline = t0 + 2000000000;
        while ((waiting || paints.painting()) && nowNs() < deadline) app.processEvents(QEventLoop::WaitForMoreEvents);
        if (waiting || paints.painting()) {
            paints.pending[0] = paints.pending[1] = false;
            // Resynchronise: let late replies land, then carry on.
            waiting = false;
            ++lost;
            spin(200);
            return -1;
        }
        clickPhase.push_back(double(clicked - t0) / 1000.0);
        waitPhase.push_back(double(wire::lastRecvNs() - clicked) / 1000.0);
        applyPhase.push_back(double(doneAt - wire::lastRecvNs()) / 1000.0);
        changed.push_back(double(doneAt - t0) / 1000.0);
        if (hidden) return double(doneAt - t0) / 1000.0;
        paintPhase.push_back(double(paints.at - doneAt) / 1000.0);
        return double(paints.at - t0) / 1000.0;
    };
    auto plainOnce = [&]() -> double {
        const std::int64_t t0 = nowNs();
        if (!plainExchange(fd, line)) return -1;
        return double(nowNs() - t0) / 1000.0;
    };

    // Warm-up of both paths: caches, the device's first replies, lazy Qt set-up.
    for (int i = 0; i < 200; ++i) {
        clientOnce();
        plainOnce();
        plainOnce();
    }
    spin(50);

    std::vector<double> client, plain;
    int plainFailed = 0;
    for (int done = 0; done < total; done += block) {
        for (int i = 0; i < block; ++i) {
            const double us = clientOnce();
            if (us >= 0) client.push_back(us);
        }
        // Let the last repaints happen outside the plain block.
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
    std::printf("client phases (median us): click+send %.1f, until recv %.1f, recv to boxes %.1f, "
                "boxes to their paint %.1f\n",
        median(clickPhase), median(waitPhase), median(applyPhase), median(paintPhase));
    const DeviceStats st = sim.stats();
    const bool healthy = lost == 0 && plainFailed == 0 && win.reports.isEmpty() && w->ClientSocket1->active();

    const double cm = median(client), pm = median(plain);
    const double c99 = percentile(client, 99), p99 = percentile(plain, 99);
    std::printf("round trip: client n=%zu median=%.1fus p99=%.1fus p10=%.1f p90=%.1f | plain n=%zu median=%.1fus "
                "p99=%.1fus p10=%.1f p90=%.1f | lost=%d plain-failed=%d reports=%lld device requests=%ld replies=%ld\n",
        client.size(), cm, c99, percentile(client, 10), percentile(client, 90), plain.size(), pm, p99,
        percentile(plain, 10), percentile(plain, 90), lost, plainFailed, (long long)win.reports.size(), st.requests,
        st.replies);
    const std::string platform = QGuiApplication::platformName().toStdString();
    const std::string n = std::to_string(client.size()) + "+" + std::to_string(plain.size()) + " req";
    // The plain socket stands in the floor's column.
    const double med[3] = {cm, -1, pm}, p99s[3] = {c99, -1, p99};
    row3("click to display, " + platform + ": median (" + n + ", floor: plain socket)", "us", med, "<= 2 x floor",
        cm <= 2.0 * pm && healthy, "%.1f");
    row3("click to display, " + platform + ": p99", "us", p99s, "info", healthy, "%.1f");
    const double ch[3] = {median(changed), -1, pm};
    row3("click to display, " + platform + ": median to the boxes changed, before their paint", "us", ch, "info",
        healthy, "%.1f");
    return healthy ? 0 : 1;
}
