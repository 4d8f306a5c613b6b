#include "Unit1.h"

#include "IntConv.h"
#include "platform/ErrorReport.h"
#include "platform/FormFont.h"
#include "platform/MaskedText.h"
#include "Protocol.h"

#include <chrono>
#include <algorithm>

namespace {

// Field texts travel as 8-bit bytes; a character outside Latin-1 becomes "?".
std::string bytesOf(const QString& text)
{
    return text.toLatin1().toStdString();
}

int portFromText(const QString& text)
{
    const std::int32_t port = toInteger(bytesOf(text));
    if (port < 1 || port > 65535) throw ConversionError("'" + bytesOf(text) + "' is not a valid port (1 to 65535)");
    return port;
}

void showTick(QCheckBox* box, const std::optional<bool>& ticked)
{
    if (ticked) box->setChecked(*ticked);
}

// An output box shown from a reply must not ask the device for its tick.
void showTick(MouseUpCheckBox* box, const std::optional<bool>& ticked)
{
    if (ticked) box->showChecked(*ticked);
}

// A field is set only when its text changes: setting a line edit, even to
// the text it holds, repaints it and tells assistive technologies, which at
// fast polling was most of what a reply cost; and an operator's cursor or
// selection in the field now stays while the value stays.
void showText(QLineEdit* field, const std::optional<std::string>& text)
{
    if (!text) return;
    const QLatin1StringView shown(text->data(), qsizetype(text->size()));
    if (field->text() != shown) field->setText(shown);
}

} // namespace

Tzarvo_ascii_client::Tzarvo_ascii_client(QWidget* parent)
    : QMainWindow(parent)
    , ClientSocket1(new ClientSocket(this))
    , timer_polling(new Timer(this, 250))
    , m_replyWait(new QTimer(this))
{
    setupUi(this);
    ClientSocket1->setObjectName(QStringLiteral("ClientSocket1"));
    timer_polling->setObjectName(QStringLiteral("timer_polling"));
    m_replyWait->setSingleShot(true);
    m_replyWait->setTimerType(Qt::PreciseTimer);

    applyFormFont(this, StatusBar1);
    move(257, 242); // the form's place on the screen; Designer keeps only its size

    for (QAbstractButton* button : findChildren<QAbstractButton*>()) button->installEventFilter(this);

    // What is typed into the password field is never told to a screen reader.
    MaskedText::hideFromAssistiveTechnology();
    bindEvents();
    guarded([this] { FormCreate(); });
}

// A button paints itself at once, inside the press and again inside the
// release or the space bar's release, before it reports the click: so the
// line that a click sends waited for that paint. Deferred to the loop's next
// pass, the paint looks the same but comes after the line has left.
bool Tzarvo_ascii_client::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* button = static_cast<QWidget*>(watched);
        if (button->updatesEnabled()) {
            button->setUpdatesEnabled(false);
            QMetaObject::invokeMethod(
                button, [button] { button->setUpdatesEnabled(true); }, Qt::QueuedConnection);
        }
        break;
    }
    default: break;
    }
    return QMainWindow::eventFilter(watched, event);
}

// Every event reaches its handler through the guard, so that a failure goes to
// the error report instead of into Qt's event dispatch.
template <typename Sender, typename Signal, typename... Args>
void Tzarvo_ascii_client::bind(Sender* sender, Signal signal, void (Tzarvo_ascii_client::*handler)(Args...))
{
    connect(sender, signal, this, [this, handler](Args... args) { guarded([&] { (this->*handler)(args...); }); });
}

// A handler shared by a pair of controls gets its sender to tell them apart.
template <typename Sender, typename Signal>
void Tzarvo_ascii_client::bind(Sender* sender, Signal signal, void (Tzarvo_ascii_client::*handler)(QObject*))
{
    connect(sender, signal, this, [this, sender, handler] { guarded([&] { (this->*handler)(sender); }); });
}

void Tzarvo_ascii_client::bindEvents()
{
    bind(bt_connect, &QPushButton::clicked, &Tzarvo_ascii_client::bt_connectClick);
    bind(bt_disconnect, &QPushButton::clicked, &Tzarvo_ascii_client::bt_disconnectClick);
    bind(ClientSocket1, &ClientSocket::connected, &Tzarvo_ascii_client::ClientSocket1Connect);
    bind(ClientSocket1, &ClientSocket::disconnected, &Tzarvo_ascii_client::ClientSocket1Disconnect);
    bind(ClientSocket1, &ClientSocket::error, &Tzarvo_ascii_client::ClientSocket1Error);
    bind(ClientSocket1, &ClientSocket::readyRead, &Tzarvo_ascii_client::ClientSocket1Read);
    connect(ClientSocket1, &ClientSocket::raised, this, &ErrorReport::show);
    bind(m_replyWait, &QTimer::timeout, &Tzarvo_ascii_client::replyWaitTimeout);
    bind(cb_output0, &MouseUpCheckBox::mouseUp, &Tzarvo_ascii_client::cb_outputMouseUp);
    bind(cb_output1, &MouseUpCheckBox::mouseUp, &Tzarvo_ascii_client::cb_outputMouseUp);
    bind(cb_output0, &MouseUpCheckBox::toggledWithoutMouse, &Tzarvo_ascii_client::cb_outputMouseUp);
    bind(cb_output1, &MouseUpCheckBox::toggledWithoutMouse, &Tzarvo_ascii_client::cb_outputMouseUp);
    bind(bt_outputsread, &QPushButton::clicked, &Tzarvo_ascii_client::bt_outputsreadClick);
    bind(bt_inputsread, &QPushButton::clicked, &Tzarvo_ascii_client::bt_inputsreadClick);
    bind(bt_counterread0, &QPushButton::clicked, &Tzarvo_ascii_client::bt_counterreadClick);
    bind(bt_counterread1, &QPushButton::clicked, &Tzarvo_ascii_client::bt_counterreadClick);
    bind(bt_counterclear0, &QPushButton::clicked, &Tzarvo_ascii_client::bt_counterclearClick);
    bind(bt_counterclear1, &QPushButton::clicked, &Tzarvo_ascii_client::bt_counterclearClick);
    bind(bt_counterreadall, &QPushButton::clicked, &Tzarvo_ascii_client::bt_counterreadallClick);
    bind(bt_counterclearall, &QPushButton::clicked, &Tzarvo_ascii_client::bt_counterclearallClick);
    bind(timer_polling, &Timer::timeout, &Tzarvo_ascii_client::timer_pollingTimer);
    bind(ed_interval, &QLineEdit::textChanged, &Tzarvo_ascii_client::ed_intervalChange);
}

const std::string& Tzarvo_ascii_client::password()
{
    // Read at every line, so a line always carries what the field holds;
    // only turned into bytes again when it differs from the last one.
    const QString text = ed_password->text();
    if (text != m_passwordText) {
        m_passwordBytes = bytesOf(text);
        m_passwordText = text;
    }
    return m_passwordBytes;
}

void Tzarvo_ascii_client::FormCreate()
{
    StatusBar1->setSimpleText(QStringLiteral("No Connection"));
    bt_disconnect->setEnabled(false);
    gb_io->setEnabled(false);
}

void Tzarvo_ascii_client::bt_connectClick()
{
    if (ed_ip->text().isEmpty()) return;
    ClientSocket1->setHost(ed_ip->text());
    ClientSocket1->setPort(portFromText(ed_port->text()));
    ClientSocket1->setActive(true);
}

void Tzarvo_ascii_client::bt_disconnectClick()
{
    ClientSocket1->setActive(false);
}

void Tzarvo_ascii_client::ClientSocket1Connect()
{
    // The address this connection was made to: the field may have been
    // edited while the attempt waited.
    StatusBar1->setSimpleText(QStringLiteral("Connected to ") + ClientSocket1->host());
    bt_connect->setEnabled(false);
    bt_disconnect->setEnabled(true);
    gb_io->setEnabled(true);
}

void Tzarvo_ascii_client::ClientSocket1Disconnect()
{
    ClientSocket1->setActive(false);
    // A reply cut by the close will never be whole: it is dropped unshown.
    m_replies.clear();
    m_replyWait->stop();
    StatusBar1->setSimpleText(QStringLiteral("No Connection"));
    bt_connect->setEnabled(true);
    bt_disconnect->setEnabled(false);
    gb_io->setEnabled(false);
}

void Tzarvo_ascii_client::ClientSocket1Error(ClientSocket::ErrorKind, int& ErrorCode)
{
    ClientSocket1->setActive(false);
    StatusBar1->setSimpleText(QStringLiteral("Error %1 - No Connection").arg(ErrorCode));
    ErrorCode = 0;
    bt_connect->setEnabled(true);
    bt_disconnect->setEnabled(false);
    gb_io->setEnabled(false);
}

void Tzarvo_ascii_client::ClientSocket1Read()
{
    const std::vector<Reply> replies = m_replies.feed(ClientSocket1->receiveText(), ReplyReader::Clock::now());
    waitForReplyEnd();
    showReplies(replies);
}

void Tzarvo_ascii_client::replyWaitTimeout()
{
    // Nothing more has come: the piece ended on its own terminator.
    const std::vector<Reply> replies = m_replies.expire(ReplyReader::Clock::now());
    waitForReplyEnd();
    showReplies(replies);
}

// The timer runs while a piece waits that is to be taken as it stands.
void Tzarvo_ascii_client::waitForReplyEnd()
{
    const auto due = m_replies.deadline();
    if (!due) {
        m_replyWait->stop();
        return;
    }
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(*due - ReplyReader::Clock::now());
    m_replyWait->start(std::max(left, milliseconds(0)));
}

// Each reply sets what it carries, a later one over an earlier one; the
// first that cannot be shown goes to the error report.
void Tzarvo_ascii_client::showReplies(const std::vector<Reply>& replies)
{
    const std::string* failure = nullptr;
    for (const Reply& reply : replies) {
        const ReplyChanges& c = reply.changes;
        showTick(cb_output0, c.output0);
        showTick(cb_output1, c.output1);
        showTick(cb_input0, c.input0);
        showTick(cb_input1, c.input1);
        showText(ed_counter0, c.counter0);
        showText(ed_counter1, c.counter1);
        if (reply.failure && !failure) failure = &*reply.failure;
    }
    if (failure) ErrorReport::show(QString::fromUtf8(*failure));
}

void Tzarvo_ascii_client::cb_outputMouseUp(QObject* Sender)
{
    const bool zero = Sender == cb_output0;
    const bool on = (zero ? cb_output0 : cb_output1)->isChecked();
    ClientSocket1->sendText(requestLine(Request::SwitchOutput, password(), zero ? 0 : 1, on));
}

void Tzarvo_ascii_client::bt_outputsreadClick()
{
    ClientSocket1->sendText(requestLine(Request::ReadOutputs, password()));
}

void Tzarvo_ascii_client::bt_inputsreadClick()
{
    ClientSocket1->sendText(requestLine(Request::ReadInputs, password()));
}

void Tzarvo_ascii_client::bt_counterreadClick(QObject* Sender)
{
    ClientSocket1->sendText(requestLine(Request::ReadCounter, password(), Sender == bt_counterread0 ? 0 : 1));
}

void Tzarvo_ascii_client::bt_counterclearClick(QObject* Sender)
{
    ClientSocket1->sendText(requestLine(Request::ClearCounter, password(), Sender == bt_counterclear0 ? 0 : 1));
}

void Tzarvo_ascii_client::bt_counterreadallClick()
{
    ClientSocket1->sendText(requestLine(Request::ReadBothCounters, password()));
}

void Tzarvo_ascii_client::bt_counterclearallClick()
{
    ClientSocket1->sendText(requestLine(Request::ClearBothCounters, password()));
}

void Tzarvo_ascii_client::timer_pollingTimer()
{
    // Each step asks again: a failed send closes the connection.
    if (ClientSocket1->active() && cb_output_polling->isChecked())
        ClientSocket1->sendText(requestLine(Request::ReadOutputs, password()));
    if (ClientSocket1->active() && cb_input_polling->isChecked())
        ClientSocket1->sendText(requestLine(Request::ReadInputs, password()));
    if (ClientSocket1->active() && cb_counter_polling->isChecked())
        ClientSocket1->sendText(requestLine(Request::ReadBothCounters, password()));
}

void Tzarvo_ascii_client::ed_intervalChange()
{
    // A negative entry keeps its bits: an interval of more than 24 days.
    timer_polling->setInterval(static_cast<std::uint32_t>(toInteger(bytesOf(ed_interval->text()))));
}
