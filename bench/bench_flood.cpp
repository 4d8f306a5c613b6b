// Flood: the simulator sends replies as fast as the connection takes them,
// for 10 s, into the real window. Meanwhile a 10 ms probe timer measures how
// late the event loop gets round to it, RSS is sampled, and the device's
// state is changed from its console and by clicking an output box, so that
// afterwards the window must show the values the device last sent.

#include "benchutil.h"
#include "wirecount.h"

using namespace Bench;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const double seconds = numberArg(argc, argv, "--seconds", 10);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    Simulator sim;
    if (!sim.start(simPath(argc, argv), {"--flood"})) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    Window win;
    auto* w = win.w.get();
    spin(200);
    const long rssBefore = rssKiB();
    Wire::reset();
    Wire::setLight(true);
    Wire::captureNextConnect(sim.port());
    if (!win.connectTo(sim.port())) {
        std::fprintf(stderr, "window did not connect\n");
        return 1;
    }
    const long rss0 = rssKiB();
    long rssPeak = rss0;

    std::vector<double> late;
    std::int64_t last = nowNs();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const std::int64_t t = nowNs();
        late.push_back(double(t - last) / 1e6 - 10.0);
        last = t;
    });
    probe.start(10);
    last = nowNs();

    const std::int64_t t0 = nowNs();
    const std::int64_t end = t0 + std::int64_t(seconds * 1e9);
    bool changed = false, clicked = false;
    while (nowNs() < end) {
        spin(100);
        rssPeak = std::max(rssPeak, rssKiB());
        const double el = double(nowNs() - t0) / 1e9;
        if (!changed && el > seconds * 0.3) {
            // Values of the device's own, sent in the flood from here on.
            sim.command("counter 0 424242");
            sim.command("counter 1 3000000001");
            sim.command("input 1 1");
            changed = true;
        }
        if (!clicked && el > seconds * 0.6) {
            // A request in the middle of the flood: switch output 0 on.
            if (!w->cb_output0->isChecked()) QTest::mouseClick(w->cb_output0, Qt::LeftButton);
            clicked = true;
        }
        if (!w->ClientSocket1->active()) break;
    }
    probe.stop();
    const double elapsed = double(nowNs() - t0) / 1e9;
    const long rss1 = rssKiB();
    const Wire::Counts wc = Wire::counts();
    const DeviceStats st = sim.stats();
    const auto state = sim.state();
    // The flood goes on while connected; what the window shows now must be
    // the device's state, which the flood keeps repeating.
    spin(100);
    const int outputs = (w->cb_output0->isChecked() ? 1 : 0) | (w->cb_output1->isChecked() ? 2 : 0);
    const int inputs = (w->cb_input0->isChecked() ? 1 : 0) | (w->cb_input1->isChecked() ? 2 : 0);
    const bool stateOk = state.count("outputs") && state.at("outputs") == outputs && state.at("inputs") == inputs
        && w->ed_counter0->text().toLongLong() == state.at("counter0")
        && w->ed_counter1->text().toLongLong() == state.at("counter1") && outputs & 1;
    const bool connected = w->ClientSocket1->active() && win.status() == QStringLiteral("Connected to 127.0.0.1");
    const double p99 = percentile(late, 99), worst = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
    const double growth = double(rss1 - rss0) / 1024.0;

    std::printf(
        "flood: %.1fs probe ticks=%zu (expected ~%.0f) late p50=%.2fms p99=%.2fms max=%.2fms | window "
        "received %llu bytes in %llu reads (%.0f KiB per read), reads ending inside a reply %llu | device replies=%ld "
        "requests=%ld | rss before connect %ld, at connect %ld, peak %ld, end %ld KiB | connected=%d "
        "status='%s' state %s (device outputs=%lld inputs=%lld c0=%lld c1=%lld; window %d %d %s %s) "
        "reports=%lld\n",
        elapsed, late.size(), elapsed * 100, percentile(late, 50), p99, worst, (unsigned long long)wc.bytes,
        (unsigned long long)wc.chunks, double(wc.bytes) / 1024.0 / double(std::max<std::uint64_t>(1, wc.chunks)),
        (unsigned long long)wc.partialChunks, st.replies, st.requests, rssBefore, rss0, rssPeak, rss1,
        int(w->ClientSocket1->active()), qPrintable(win.status()), stateOk ? "matches" : "DIFFERS",
        state.count("outputs") ? state.at("outputs") : -1LL, state.count("inputs") ? state.at("inputs") : -1LL,
        state.count("counter0") ? state.at("counter0") : -1LL, state.count("counter1") ? state.at("counter1") : -1LL,
        outputs, inputs, qPrintable(w->ed_counter0->text()), qPrintable(w->ed_counter1->text()),
        (long long)win.reports.size());
    for (const QString& r : win.reports.mid(0, 5)) std::printf("  report: %s\n", qPrintable(r));
    std::fflush(stdout);

    row("flood: 10 ms probe lateness p99", p99, "ms", "max " + fmt(worst, "%.1f") + " ms", "-", "<= 20 ms", p99 <= 20);
    row("flood: RSS growth", growth, "MiB", "peak +" + fmt(double(rssPeak - rss0) / 1024.0, "%.2f") + " MiB", "-",
        "< 5 MiB", growth < 5);
    row("flood: afterwards connected, state right, no reports", connected && stateOk && win.reports.isEmpty() ? 1 : 0,
        "bool", fmt(double(st.replies) / elapsed / 1e6, "%.1f") + " M replies/s sent", "-", "all",
        connected && stateOk && win.reports.isEmpty());
    w->ClientSocket1->setActive(false);
    return 0;
}
