// One window as a process of its own, for the three-way benchmark: built
// once with our window and once with the ordinary Qt client (ZARVO_ORDINARY),
// so that each process holds only what its program links. It connects to the
// device like an operator (typing and clicking), ticks the three polling
// boxes and types the interval, prints "ready", and then only runs its event
// loop while the driver measures it from outside. Commands on stdin:
//   stop   types interval 0, and 300 ms later prints what the window shows
//   focus  prints the name of the widget that has the focus
//   quit   (or end of input) ends the program
//   zarvo-bench-client-probe --port N --password PW --interval MS|idle

#ifdef ZARVO_ORDINARY
#include "ordinary_client.h"
using Window = OrdinaryClient;
static bool isConnected(Window& w)
{
    return w.isConnected();
}
#else
#include "Unit1.h"
#include "platform/ErrorReport.h"
using Window = Tzarvo_ascii_client;
static bool isConnected(Window& w)
{
    return w.ClientSocket1->active();
}
#endif

#include <QApplication>
#include <QSocketNotifier>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char* arg(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const QString port = QString::fromLatin1(arg(argc, argv, "--port", "0"));
    const QString password = QString::fromLatin1(arg(argc, argv, "--password", ""));
    const std::string interval = arg(argc, argv, "--interval", "1");
    const bool idle = interval == "idle";
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
#ifndef ZARVO_ORDINARY
    ErrorReport::setPresenter(
        [](const QString&, const QString& text) { std::fprintf(stderr, "report: %s\n", qPrintable(text)); });
#endif
    Window w;
    w.show();
    if (!QTest::qWaitForWindowExposed(&w, 5000)) return 2;
    QTest::keyClicks(w.ed_password, password);
    w.ed_ip->clear();
    QTest::keyClicks(w.ed_ip, QStringLiteral("127.0.0.1"));
    w.ed_port->clear();
    QTest::keyClicks(w.ed_port, port);
    QTest::mouseClick(w.bt_connect, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return isConnected(w); }, 5000)) return 2;
    if (!idle) {
        QTest::mouseClick(w.cb_output_polling, Qt::LeftButton);
        QTest::mouseClick(w.cb_input_polling, Qt::LeftButton);
        QTest::mouseClick(w.cb_counter_polling, Qt::LeftButton);
        w.ed_interval->selectAll();
        QTest::keyClicks(w.ed_interval, QString::fromStdString(interval));
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // Bounded: a driver that never says quit ends us after 10 minutes.
    QTimer::singleShot(600000, &app, [] { QCoreApplication::exit(3); });
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf - 1);
        if (got <= 0) {
            commands.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        buf[got] = 0;
        if (std::strstr(buf, "stop")) {
            w.ed_interval->selectAll();
            QTest::keyClicks(w.ed_interval, QStringLiteral("0"));
            QTimer::singleShot(300, &app, [&] {
                const int outputs = (w.cb_output0->isChecked() ? 1 : 0) | (w.cb_output1->isChecked() ? 2 : 0);
                const int inputs = (w.cb_input0->isChecked() ? 1 : 0) | (w.cb_input1->isChecked() ? 2 : 0);
                std::printf("state outputs=%d inputs=%d counter0=%s counter1=%s connected=%d\n", outputs, inputs,
                    qPrintable(w.ed_counter0->text()), qPrintable(w.ed_counter1->text()), int(isConnected(w)));
                std::fflush(stdout);
            });
        }
        if (std::strstr(buf, "focus")) {
            // Diagnosis: a focused line edit blinks its cursor, two wake-ups a second.
            QWidget* focused = QApplication::focusWidget();
            std::printf("focus %s\n", focused ? qPrintable(focused->objectName()) : "(none)");
            std::fflush(stdout);
        }
        if (std::strstr(buf, "quit")) QCoreApplication::quit();
    });
    return app.exec();
}
