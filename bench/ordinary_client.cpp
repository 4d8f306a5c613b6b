/*
 * Drives the form from one socket and two timers, all on the event loop of the thread that owns
 * the window. Clicks and poll ticks become request lines in send, which drops them while there is
 * no connection. Incoming bytes go through m_reader, and the changes it yields are written to the
 * widgets by showReplies. The reader can also hold a reply whose end is still open, so after each
 * feed or expire waitForReplyEnd sets m_replyWait to the reader's current deadline. The socket's
 * signals, not the buttons, switch the form between its connected and unconnected look.
 */
#include "ordinary_client.h"

#include "platform/FormFont.h"

#include <QLabel>

#include <algorithm>

OrdinaryClient::OrdinaryClient(QWidget* parent)
    : QMainWindow(parent)
    , socket(new QTcpSocket(this))
    , pollTimer(new QTimer(this))
    , m_replyWait(new QTimer(this))
{
    // Creates the widgets, so it must come before anything that uses or connects them.
    setupUi(this);

    // The same font and label widths as our window, so that both draw the
    // same pixels.
    applyFormFont(this, StatusBar1);
    move(257, 242);

    StatusBar1->setSimpleText(tr("No Connection"));
    setConnectedLook(false);

    connect(bt_connect, &QPushButton::clicked, this, [this] {
        if (ed_ip->text().isEmpty()) return;
        bool ok = false;
        const int port = ed_port->text().toInt(&ok);
        // The range is checked before the cast to quint16, which would turn 65536 into 0.
        if (!ok || port < 1 || port > 65535) {
            StatusBar1->setSimpleText(tr("Invalid port"));
            return;
        }
        socket->connectToHost(ed_ip->text(), quint16(port));
    });
    connect(bt_disconnect, &QPushButton::clicked, this, [this] { socket->disconnectFromHost(); });
    connect(socket, &QTcpSocket::connected, this, [this] {
        StatusBar1->setSimpleText(tr("Connected to ") + socket->peerName());
        setConnectedLook(true);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        // What is left of an unfinished reply must not be joined to the first bytes of the next
        // connection.
        m_reader.clear();
        m_replyWait->stop();
        StatusBar1->setSimpleText(tr("No Connection"));
        setConnectedLook(false);
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The abort comes first because on an open connection it emits disconnected, whose handler
        // writes its own status text; the error text has to land after that. A refused attempt
        // emits no disconnected, so the look is reset here as well. It shows as "Error 0", the
        // enum value for a refused connection.
        socket->abort();
        StatusBar1->setSimpleText(tr("Error %1 - No Connection").arg(int(error)));
        setConnectedLook(false);
    });
    connect(socket, &QTcpSocket::readyRead, this, &OrdinaryClient::readReplies);

    m_replyWait->setSingleShot(true);
    // A coarse timer may fire a little early, before the deadline, and would then have to be
    // started again.
    m_replyWait->setTimerType(Qt::PreciseTimer);
    connect(m_replyWait, &QTimer::timeout, this, [this] {
        const ReplyChanges changes = combined(m_reader.expire(ReplyReader::Clock::now()));
        waitForReplyEnd();
        showReplies(changes);
    });

    // The signal is clicked and not toggled: setChecked in showReplies emits toggled too, and a
    // reply would then send a switch command back to the device.
    connect(cb_output0, &QCheckBox::clicked, this, [this](bool on) { send(Request::SwitchOutput, 0, on); });
    connect(cb_output1, &QCheckBox::clicked, this, [this](bool on) { send(Request::SwitchOutput, 1, on); });
    connect(bt_outputsread, &QPushButton::clicked, this, [this] { send(Request::ReadOutputs); });
    connect(bt_inputsread, &QPushButton::clicked, this, [this] { send(Request::ReadInputs); });
    connect(bt_counterread0, &QPushButton::clicked, this, [this] { send(Request::ReadCounter, 0); });
    connect(bt_counterread1, &QPushButton::clicked, this, [this] { send(Request::ReadCounter, 1); });
    connect(bt_counterclear0, &QPushButton::clicked, this, [this] { send(Request::ClearCounter, 0); });
    connect(bt_counterclear1, &QPushButton::clicked, this, [this] { send(Request::ClearCounter, 1); });
    connect(bt_counterreadall, &QPushButton::clicked, this, [this] { send(Request::ReadBothCounters); });
    connect(bt_counterclearall, &QPushButton::clicked, this, [this] { send(Request::ClearBothCounters); });

    // The timer also runs without a connection; send then returns without writing, and polling
    // resumes by itself after the next connect.
    connect(pollTimer, &QTimer::timeout, this, [this] {
        if (cb_output_polling->isChecked()) send(Request::ReadOutputs);
        if (cb_input_polling->isChecked()) send(Request::ReadInputs);
        if (cb_counter_polling->isChecked()) send(Request::ReadBothCounters);
    });
    // Applies at every keystroke: typing 250 into an empty field starts the timer with 2, then 25,
    // then 250 ms. Text that is not a number, an empty field included, leaves the timer as it was.
    connect(ed_interval, &QLineEdit::textChanged, this, [this](const QString& text) {
        bool ok = false;
        const int ms = text.toInt(&ok);
        if (!ok) return;
        if (ms > 0)
            pollTimer->start(ms);
        else
            pollTimer->stop();
    });
    // The form's initial text was set before the handler above was connected, so the first start
    // is made here.
    pollTimer->start(ed_interval->text().toInt());
}

// The socket outlives this part of the object and reports its close while
// it is destroyed; no handler may run by then.
OrdinaryClient::~OrdinaryClient()
{
    socket->disconnect(this);
}

void OrdinaryClient::send(Request kind, int channel, bool on)
{
    if (!isConnected()) return;
    const QByteArray password = ed_password->text().toLatin1();
    const std::string line
        = requestLine(kind, std::string_view(password.constData(), std::size_t(password.size())), channel, on);
    socket->write(line.data(), qint64(line.size()));
}

// A chunk may end in the middle of a reply or hold several; m_reader keeps the rest between calls,
// and combined makes one set of changes of what was completed.
void OrdinaryClient::readReplies()
{
    const QByteArray data = socket->readAll();
    const ReplyChanges changes = combined(
        m_reader.feed(std::string_view(data.constData(), std::size_t(data.size())), ReplyReader::Clock::now()));
    waitForReplyEnd();
    showReplies(changes);
}

// Call after every feed or expire, as both can move or remove the deadline. The time left is
// rounded up, 2.3 ms to 3, so that the timer does not fire too soon; a deadline already past gives
// 0 and fires on the next turn of the event loop.
void OrdinaryClient::waitForReplyEnd()
{
    const auto due = m_reader.deadline();
    if (!due) {
        m_replyWait->stop();
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - ReplyReader::Clock::now());
    m_replyWait->start(std::max(left, std::chrono::milliseconds(0)));
}

// Widgets without a new value are left untouched.
void OrdinaryClient::showReplies(const ReplyChanges& changes)
{
    if (changes.output0) cb_output0->setChecked(*changes.output0);
    if (changes.output1) cb_output1->setChecked(*changes.output1);
    if (changes.input0) cb_input0->setChecked(*changes.input0);
    if (changes.input1) cb_input1->setChecked(*changes.input1);
    if (changes.counter0) ed_counter0->setText(QString::fromStdString(*changes.counter0));
    if (changes.counter1) ed_counter1->setText(QString::fromStdString(*changes.counter1));
}

// Exactly one of the two buttons is enabled at a time. Disabling gb_io disables its child widgets
// with it.
void OrdinaryClient::setConnectedLook(bool connected)
{
    bt_connect->setEnabled(!connected);
    bt_disconnect->setEnabled(connected);
    gb_io->setEnabled(connected);
}
