// Polling at the shortest interval: the real window, interval 1 ms, all three
// polling boxes ticked, against the simulator in --alternate-outputs mode.
// Used by bench.sh (10 s, repeated) and by soak.sh (an hour, with progress).
//
// Why the counts are sound:
//  - ticks: connected to timer_polling's Timer::timeout, the signal the
//    window's own handler runs on.
//  - lines on the wire: the device's own "stats" request count.
//  - replies applied: every reply makes the device flip both outputs, and
//    the window asks in the same order every tick, so each output reply
//    holds the other state than the one before it: each output box must
//    change its state once per output reply, counted on the window's
//    socket itself (wirecount), also when several come in one read (the
//    window applies each in turn). The state, not the tick: the first
//    reply after the connect changes unknown (partially checked, which
//    reads as ticked) to ticked without a toggle. Replies received are
//    counted there too and compared with the device's replies sent, and at
//    the end the window must show exactly the device's state, counters
//    included.

#include "benchutil.h"
#include "wirecount.h"

using namespace Bench;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const double seconds = numberArg(argc, argv, "--seconds", 10);
    const double every = numberArg(argc, argv, "--progress", 0);
    const int repeats = int(numberArg(argc, argv, "--repeats", 1));
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    std::vector<double> rates, linesPerTick, rssGrowth;
    bool allApplied = true, allConnected = true, noReports = true;
    for (int run = 0; run < repeats; ++run) {
        Simulator sim;
        if (!sim.start(simPath(argc, argv), {"--alternate-outputs"})) {
            std::fprintf(stderr, "simulator did not start\n");
            return 1;
        }
        Window win(flagArg(argc, argv, "--hidden"));
        Wire::reset();
        Wire::captureNextConnect(sim.port());
        if (!win.connectTo(sim.port())) {
            std::fprintf(stderr, "window did not connect\n");
            return 1;
        }
        auto* w = win.w.get();
        std::uint64_t ticks = 0, toggles0 = 0, toggles1 = 0;
        // Tick times, to see whether ticks come late or are skipped. Kept for
        // the short runs only: over a soak they would be the memory growth
        // that the soak is there to find in the window.
        std::vector<std::int64_t> tickAt;
        if (every <= 0) tickAt.reserve(std::size_t(seconds * 1100) + 1000);
        QObject::connect(w->timer_polling, &Timer::timeout, [&] {
            ++ticks;
            if (tickAt.size() < tickAt.capacity()) tickAt.push_back(nowNs());
        });
        QObject::connect(w->cb_output0, &QCheckBox::stateChanged, [&] { ++toggles0; });
        QObject::connect(w->cb_output1, &QCheckBox::stateChanged, [&] { ++toggles1; });

        QTest::mouseClick(w->cb_output_polling, Qt::LeftButton);
        QTest::mouseClick(w->cb_input_polling, Qt::LeftButton);
        QTest::mouseClick(w->cb_counter_polling, Qt::LeftButton);
        // Typed like an operator: select all, then "1".
        w->ed_interval->selectAll();
        QTest::keyClicks(w->ed_interval, QStringLiteral("1"));
        if (w->timer_polling->interval() != 1) {
            std::fprintf(stderr, "interval is %u, not 1\n", w->timer_polling->interval());
            return 1;
        }

        spin(500); // let the first ticks settle before counting
        const DeviceStats before = sim.stats();
        const std::uint64_t ticks0 = ticks;
        const long rss0 = rssKiB();
        const std::int64_t t0 = nowNs();
        const std::int64_t end = t0 + std::int64_t(seconds * 1e9);
        std::int64_t nextProgress = every > 0 ? t0 + std::int64_t(every * 1e9) : INT64_MAX;
        while (nowNs() < end) {
            spin(int(std::min<std::int64_t>(200, std::max<std::int64_t>(1, (end - nowNs()) / 1000000))));
            if (nowNs() >= nextProgress) {
                const DeviceStats s = sim.stats();
                const double el = double(nowNs() - t0) / 1e9;
                std::printf("progress t=%.0fs ticks/s=%.1f device-requests=%ld device-replies=%ld window-replies=%llu "
                            "rss=%ldKiB device-rss=%ldKiB connected=%d reports=%lld\n",
                    el, double(ticks - ticks0) / el, s.requests, s.replies, (unsigned long long)Wire::counts().replies,
                    rssKiB(), rssKiB(sim.pid()), int(w->ClientSocket1->active()), (long long)win.reports.size());
                std::fflush(stdout);
                nextProgress += std::int64_t(every * 1e9);
            }
            if (!w->ClientSocket1->active()) break;
        }
        const double elapsed = double(nowNs() - t0) / 1e9;
        const std::uint64_t measuredTicks = ticks - ticks0;
        const DeviceStats during = sim.stats();
        const long rss1 = rssKiB();

        // Give the device values of its own to show, then stop polling and let
        // the last replies land before comparing.
        sim.command("counter 0 123456");
        sim.command("counter 1 4000000000");
        sim.command("input 0 1");
        spin(100);
        w->ed_interval->selectAll();
        QTest::keyClicks(w->ed_interval, QStringLiteral("0"));
        spin(400);
        const DeviceStats after = sim.stats();
        const auto state = sim.state();
        const Wire::Counts wc = Wire::counts();

        const long requests = during.requests - before.requests;
        const double lpt = double(requests) / double(measuredTicks);
        const int outputs = (w->cb_output0->isChecked() ? 1 : 0) | (w->cb_output1->isChecked() ? 2 : 0);
        const int inputs = (w->cb_input0->isChecked() ? 1 : 0) | (w->cb_input1->isChecked() ? 2 : 0);
        const bool stateOk = state.count("outputs") && state.at("outputs") == outputs && state.at("inputs") == inputs
            && w->ed_counter0->text().toLongLong() == state.at("counter0")
            && w->ed_counter1->text().toLongLong() == state.at("counter1");
        const bool repliesOk = std::uint64_t(after.replies) == wc.replies && after.rejected == 0
            && toggles0 == wc.outputReplies && toggles1 == wc.outputReplies && wc.partialChunks == 0;
        const bool applied = stateOk && repliesOk;

        std::printf(
            "run %d: %.2fs ticks=%llu (%.1f/s) device: requests=%ld (%.3f per tick) replies=%ld rejected=%ld | "
            "window: replies-received=%llu reads=%llu multi-reply-reads=%llu partial-reads=%llu "
            "output-replies=%llu (in odd numbers: %llu reads) changes=%llu/%llu | state %s (device outputs=%lld "
            "inputs=%lld c0=%lld c1=%lld; window %d %d %s %s) | rss %ld -> %ld KiB | connected=%d status='%s' "
            "reports=%lld\n",
            run, elapsed, (unsigned long long)measuredTicks, double(measuredTicks) / elapsed, requests, lpt,
            after.replies, after.rejected, (unsigned long long)wc.replies, (unsigned long long)wc.chunks,
            (unsigned long long)wc.multiReplyChunks, (unsigned long long)wc.partialChunks,
            (unsigned long long)wc.outputReplies, (unsigned long long)wc.oddOutputChunks, (unsigned long long)toggles0,
            (unsigned long long)toggles1, stateOk ? "matches" : "DIFFERS",
            state.count("outputs") ? state.at("outputs") : -1LL, state.count("inputs") ? state.at("inputs") : -1LL,
            state.count("counter0") ? state.at("counter0") : -1LL,
            state.count("counter1") ? state.at("counter1") : -1LL, outputs, inputs, qPrintable(w->ed_counter0->text()),
            qPrintable(w->ed_counter1->text()), rss0, rss1, int(w->ClientSocket1->active()), qPrintable(win.status()),
            (long long)win.reports.size());
        {
            std::vector<double> gaps;
            std::size_t over15 = 0, over2 = 0;
            for (std::size_t i = 1; i < tickAt.size(); ++i) {
                if (tickAt[i - 1] < t0 || tickAt[i] > t0 + std::int64_t(elapsed * 1e9)) continue;
                const double g = double(tickAt[i] - tickAt[i - 1]) / 1e6;
                gaps.push_back(g);
                over15 += g > 1.5;
                over2 += g > 2.0;
            }
            if (flagArg(argc, argv, "--histogram")) {
                std::map<int, int> bins;
                for (double g : gaps) ++bins[int(g * 10)];
                for (auto [b, n] : bins) std::printf("    %.1f-%.1f ms: %d\n", b / 10.0, (b + 1) / 10.0, n);
            }
            std::printf("  tick gaps: p50=%.3fms p90=%.3f p99=%.3f max=%.3f, >1.5ms: %zu, >2ms: %zu of %zu\n",
                percentile(gaps, 50), percentile(gaps, 90), percentile(gaps, 99),
                gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()), over15, over2, gaps.size());
        }
        for (const QString& r : win.reports) std::printf("  report: %s\n", qPrintable(r));
        std::fflush(stdout);

        rates.push_back(double(measuredTicks) / elapsed);
        linesPerTick.push_back(lpt);
        rssGrowth.push_back(double(rss1 - rss0) / 1024.0);
        allApplied = allApplied && applied;
        allConnected = allConnected && w->ClientSocket1->active();
        noReports = noReports && win.reports.isEmpty();
        w->ClientSocket1->setActive(false);
        sim.stop();
    }

    const std::string n = std::to_string(repeats) + " runs of " + fmt(seconds, "%.0f") + " s";
    const double rate = median(rates);
    row("poll 1 ms: ticks/s (median, " + n + ")", rate, "1/s", "1000", fmt(rate / 1000.0, "%.3f") + " x 1000", ">= 970",
        rate >= 970);
    const double lpt = median(linesPerTick);
    row("poll 1 ms: lines per tick at device", lpt, "lines", "3", fmt(lpt / 3.0, "%.3f") + " x 3", "= 3",
        std::abs(lpt - 3.0) < 0.01);
    row("poll 1 ms: every reply applied, state matches", allApplied ? 1 : 0, "bool", "-", "-", "all runs",
        allApplied && allConnected && noReports);
    row("poll 1 ms: RSS growth (median)", median(rssGrowth), "MiB", "-", "-", "info", true);
    return 0;
}
