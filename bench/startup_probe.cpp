// One start-up, as the program does it (src/Project1.cpp: an application,
// the main window, show), then quits once the window is first exposed. With
// "bare" it shows a plain QWidget instead: the minimal Qt Widgets program,
// measured by the very same harness. The parent passes its clock reading
// from just before it started us; we print how long it took until the
// window was exposed. Built a second time with ZARVO_ORDINARY, where the
// window is the ordinary Qt client's (bench/ordinary_client.h).

#ifdef ZARVO_ORDINARY
#include "ordinary_client.h"
using MainWindow = OrdinaryClient;
#else
#include "Unit1.h"
using MainWindow = Tzarvo_ascii_client;
#endif

#include <QTimer>
#include <QApplication>
#include <QLabel>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <time.h>

namespace {

std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Catches the first expose of the top-level window, the moment it can first
// be seen, and ends the program from there.
class FirstExpose : public QObject {
public:
    explicit FirstExpose(std::int64_t start)
        : m_start(start)
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!m_done && event->type() == QEvent::Expose) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window && window->isExposed()) {
                m_done = true;
                std::printf("exposed_ns %lld\n", static_cast<long long>(nowNs() - m_start));
                std::fflush(stdout);
                // After the expose the first paint follows; quit after it.
                QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            }
        }
        return false;
    }

private:
    std::int64_t m_start;
    bool m_done = false;
};

} // namespace

int main(int argc, char* argv[])
{
    const char* t0 = std::getenv("ZARVO_BENCH_T0_NS");
    const std::int64_t start = t0 ? std::atoll(t0) : nowNs();
    const bool bare = argc > 1 && std::strcmp(argv[1], "bare") == 0;
    // For diagnosis: a bare window with one line of text, which loads the
    // font database and shapes text as any real window does.
    const bool label = argc > 1 && std::strcmp(argv[1], "label") == 0;
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    FirstExpose probe(start);
    application.installEventFilter(&probe);
    std::unique_ptr<QWidget> window;
    if (bare)
        window = std::make_unique<QWidget>();
    else if (label) {
        window = std::make_unique<QLabel>(QStringLiteral("Zarvo ASCII Client"));
    } else
        window = std::make_unique<MainWindow>();
    window->show();
    // Bounded: a window that is never exposed ends the probe after 10 s.
    QTimer::singleShot(10000, &application, [] { QCoreApplication::exit(3); });
    return application.exec();
}
