// Polling at odd intervals: our window connected to the simulated device,
// polling the outputs at 21, 51, 99 and 333 ms for 10 s each, typed like an
// operator. The rate is taken from the timer's ticks as they reach the
// window (first to last tick, over the ticks between), so that it does not
// depend on where a 10 s span happens to cut an interval.

#include "benchutil.h"

using namespace Bench;

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const double seconds = numberArg(argc, argv, "--seconds", 10);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    Simulator sim;
    if (!sim.start(simPath(argc, argv), {})) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    Window win;
    if (!win.connectTo(sim.port())) {
        std::fprintf(stderr, "window did not connect\n");
        return 1;
    }
    auto* w = win.w.get();
    std::vector<std::int64_t> ticks;
    QObject::connect(w->timer_polling, &Timer::timeout, [&] { ticks.push_back(nowNs()); });
    QTest::mouseClick(w->cb_output_polling, Qt::LeftButton);
    bool all = true;
    for (int interval : {21, 51, 99, 333}) {
        w->ed_interval->selectAll();
        QTest::keyClicks(w->ed_interval, QString::number(interval));
        ticks.clear();
        QEventLoop polling; // qWait would sleep between its rounds of events
        QTimer::singleShot(int(seconds * 1000), &polling, &QEventLoop::quit);
        polling.exec();
        const double n = double(ticks.size()) - 1;
        const double period = n > 0 ? double(ticks.back() - ticks.front()) / n / 1e6 : 0;
        const double off = 100.0 * (period - interval) / interval;
        const bool pass = n > 0 && std::abs(off) <= 0.5 && win.reports.isEmpty() && w->ClientSocket1->active();
        all = all && pass;
        std::printf("interval %d ms: %zu ticks, mean period %.3f ms (%+.2f %%)\n", interval, ticks.size(), period, off);
        row("polling at " + std::to_string(interval) + " ms: mean period over " + fmt(seconds, "%.0f") + " s", period,
            "ms", std::to_string(interval) + " ms", fmt(period / interval, "%.4f"), "within 0.5 %", pass);
    }
    return all ? 0 : 1;
}
