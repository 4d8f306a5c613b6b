#pragma once
// A real main window on the offscreen platform, with error reports recorded
// instead of shown, and a real listening socket on loopback to talk to.

#include "Unit1.h"
#include "platform/ErrorReport.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

struct Report {
    QString title;
    QString text;
    QString statusWhenShown; // the status line at the moment the report came
};

// Ticked, not unknown: a partially checked box reads as checked to isChecked().
inline bool ticked(const QCheckBox* box)
{
    return box->checkState() == Qt::Checked;
}

// Types any text as key events, including characters beyond ASCII that
// QTest::keyClicks cannot send.
inline void typeText(QWidget* widget, const QString& text)
{
    for (QChar c : text) QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

class WindowHarness {
public:
    // A shorter reply timeout than the program's lets a test of "no answer"
    // wait less.
    explicit WindowHarness(std::chrono::milliseconds replyTimeout = ::replyTimeout)
        : window(std::make_unique<Tzarvo_ascii_client>(nullptr, replyTimeout))
    {
        ErrorReport::setPresenter([this](const QString& title, const QString& text) {
            reports.push_back({title, text, status()});
            if (onReport) onReport();
        });
        window->show();
    }
    ~WindowHarness() { ErrorReport::setPresenter({}); }

    Tzarvo_ascii_client& w() { return *window; }
    QString status() const { return window->StatusBar1->simpleText(); }

    // Listens on 127.0.0.1 at a free port; returns the port.
    quint16 listen()
    {
        if (!server.isListening()) server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }

    // Types address and port like an operator and clicks Connect.
    void typeAndConnect(const QString& address, const QString& port)
    {
        window->ed_ip->clear();
        QTest::keyClicks(window->ed_ip, address);
        window->ed_port->clear();
        QTest::keyClicks(window->ed_port, port);
        QTest::mouseClick(window->bt_connect, Qt::LeftButton);
    }

    // Connects to a device listening on 127.0.0.1 at `port`.
    bool connectToDevice(quint16 port)
    {
        typeAndConnect(QStringLiteral("127.0.0.1"), QString::number(port));
        // Connected, and the greeting's quiet over: the first reads are out.
        return QTest::qWaitFor(
            [this] { return window->ClientSocket1->active() && !window->timer_greeting->isActive(); }, 5000);
    }

    // Types an interval over the field's whole text, as an operator would.
    void typeInterval(const QString& text)
    {
        window->ed_interval->selectAll();
        QTest::keyClicks(window->ed_interval, text);
    }

    // Connects to our listening socket and returns the accepted peer, once
    // it has the three reads the window sends on connect: what it gets
    // after that is the test's (a polling tick that came with them is
    // read with them).
    QTcpSocket* connectToServer()
    {
        typeAndConnect(QStringLiteral("127.0.0.1"), QString::number(listen()));
        if (!QTest::qWaitFor([this] { return server.hasPendingConnections(); }, 5000)) return nullptr;
        QTcpSocket* peer = server.nextPendingConnection();
        if (!QTest::qWaitFor([this] { return window->ClientSocket1->active(); }, 5000)) return nullptr;
        const QByteArray pw = window->ed_password->text().toLatin1();
        const QByteArray reads = "GET /output?PW=" + pw + "&GET /input?PW=" + pw + "&GET /counter?PW=" + pw + "&";
        if (!receive(peer, reads.size()).startsWith(reads)) return nullptr;
        return peer;
    }

    // Everything the peer has received so far, once at least `count` bytes are in.
    static QByteArray receive(QTcpSocket* peer, qsizetype count)
    {
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += peer->readAll();
                return got.size() >= count;
            },
            5000);
        return got;
    }

    std::unique_ptr<Tzarvo_ascii_client> window;
    QTcpServer server;
    std::vector<Report> reports;
    std::function<void()> onReport;
};
