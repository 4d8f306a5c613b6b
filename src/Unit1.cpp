// The main window and its handlers; what their names mean: HACKING.md, "The code".
#include "Unit1.h"

#include "zarvo/Escape.h"
#include "zarvo/IntConv.h"
#include "platform/EnterPressesButtons.h"
#include "platform/ErrorReport.h"
#include "platform/FormFont.h"
#include "platform/MaskedText.h"
#include "zarvo/Protocol.h"

#include <QScreen>

#include <chrono>
#include <algorithm>

namespace {

// Field texts travel as 8-bit bytes; a character outside Latin-1 becomes "?".
std::string bytesOf(const QString& text)
{
    return text.toLatin1().toStdString();
}

// A field's text as the integer conversion takes it, a failure quoting it
// escaped: what an operator typed or pasted may hold control characters.
std::int32_t integerOfField(const QString& text)
{
    const std::string bytes = bytesOf(text);
    if (const std::optional<std::int32_t> value = integerFrom(bytes)) return *value;
    throw ConversionError(conversionMessage(escaped(bytes.substr(0, bytes.find('\0')))));
}

int portFromText(const QString& text)
{
    const std::int32_t port = integerOfField(text);
    if (port < 1 || port > 65535)
        throw ConversionError("'" + escaped(bytesOf(text)) + "' is not a valid port (1 to 65535)");
    return port;
}

void showTick(ReadOnlyCheckBox* box, const std::optional<bool>& ticked)
{
    if (ticked) box->showState(*ticked ? Qt::Checked : Qt::Unchecked);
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
void showText(ReadOnlyField* field, const std::optional<std::string>& text)
{
    if (!text) return;
    const QLatin1StringView shown(text->data(), qsizetype(text->size()));
    if (field->text() != shown) field->showText(shown);
}

} // namespace

Tzarvo_ascii_client::Tzarvo_ascii_client(QWidget* parent, std::chrono::milliseconds replyTimeout)
    : QMainWindow(parent)
    , ClientSocket1(new ClientSocket(this))
    , timer_polling(new Timer(this, 250))
    , timer_answer(new QTimer(this))
    , timer_greeting(new QTimer(this))
    , m_exchange({}, replyTimeout)
{
    setupUi(this);
    ClientSocket1->setObjectName(QStringLiteral("ClientSocket1"));
    timer_polling->setObjectName(QStringLiteral("timer_polling"));
    timer_answer->setObjectName(QStringLiteral("timer_answer"));
    timer_greeting->setObjectName(QStringLiteral("timer_greeting"));
    // Single shots on the monotonic clock, none of them ever early: a coarse
    // timer may fire 5 % before its time.
    for (QTimer* timer : {timer_answer, timer_greeting}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }

    // Until the device answers, the fields show the form's stored text.
    for (ReadOnlyField* field : {ed_counter0, ed_counter1}) field->showText(field->text());

    applyFormFont(this, StatusBar1);
    new EnterPressesButtons(this);
    placeOnScreen();

    // What is typed into the password field is never told to a screen reader.
    MaskedText::hideFromAssistiveTechnology();
    bindEvents();
    guarded([this] { FormCreate(); });
    sleepUnlessPolling();
}

// The form's place on the screen (Designer keeps only its size), as far as
// the screen's available area allows: at a large scale the form's place
// would put Connect and Disconnect off the screen. Its frame is moved up
// and left until it fits, and to the area's top-left corner when it is
// larger than the area. Once before the first show, and again at it, when
// the platform may know the frame.
void Tzarvo_ascii_client::placeOnScreen()
{
    const QPoint formPlace(257, 242);
    const QScreen* on = screen();
    if (!on) {
        move(formPlace);
        return;
    }
    const QRect area = on->availableGeometry();
    const QSize frame = frameGeometry().size();
    const QPoint wanted = on->geometry().topLeft() + formPlace;
    const auto fit = [](int at, int size, int first, int end) { return std::max(first, std::min(at, end - size)); };
    move(fit(wanted.x(), frame.width(), area.left(), area.left() + area.width()),
        fit(wanted.y(), frame.height(), area.top(), area.top() + area.height()));
}

void Tzarvo_ascii_client::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (m_placed) return;
    m_placed = true;
    placeOnScreen();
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
    bind(timer_answer, &QTimer::timeout, &Tzarvo_ascii_client::timer_answerTimer);
    bind(timer_greeting, &QTimer::timeout, &Tzarvo_ascii_client::timer_greetingTimer);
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
    for (QCheckBox* box : {cb_output_polling, cb_input_polling, cb_counter_polling})
        connect(box, &QCheckBox::toggled, this, &Tzarvo_ascii_client::sleepUnlessPolling);
}

// Every request goes through here: its line carries the password field's
// text of this moment, and it waits for its answer. What the socket holds
// came before it and is fed first, so that none of it is taken as its
// answer; it is shown once the line is out. A line for a closed connection
// is dropped unsent and awaits nothing.
void Tzarvo_ascii_client::sendRequest(Request kind, int channel, bool on)
{
    if (!ClientSocket1->active()) return;
    std::vector<Event> before = takeEvents();
    feedWhatIsThere(before);
    if (!ClientSocket1->active()) return;
    m_exchange.setPassword(bytesOf(ed_password->text()));
    const Exchange::Line line = m_exchange.send(Ask{kind, channel, on}, Exchange::Clock::now());
    if (kind == Request::SwitchOutput) {
        m_switchSent = line.id;
        m_switchOpen = true;
    }
    ClientSocket1->sendText(line.text);
    waitForExchange();
    showEvents(before);
    giveBack(before);
}

// What the socket holds now, a bounded number of reads' worth: a device
// that floods is fed the rest at its next read event.
void Tzarvo_ascii_client::feedWhatIsThere(std::vector<Event>& events)
{
    std::vector<Event> more = takeEvents();
    for (int reads = 0; reads < 16 && ClientSocket1->active(); ++reads) {
        const std::string bytes = ClientSocket1->receiveText();
        if (bytes.empty()) break;
        m_exchange.feed(bytes, Exchange::Clock::now(), more);
        events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    giveBack(more);
}

// A device that floods makes thousands of events a read; a new vector for
// each read cost more in page faults than the reading itself, so the
// vectors are kept for the next read. A handler that nests (a read-back
// sent while events are shown) takes another.
std::vector<Event> Tzarvo_ascii_client::takeEvents()
{
    if (m_spareEvents.empty()) return {};
    std::vector<Event> events = std::move(m_spareEvents.back());
    m_spareEvents.pop_back();
    return events;
}

void Tzarvo_ascii_client::giveBack(std::vector<Event>& events)
{
    events.clear();
    if (m_spareEvents.size() < longestSpareEvents) m_spareEvents.push_back(std::move(events));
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
    // Converted first: a port that fails leaves the socket, and a pending
    // attempt with it, as they were.
    const int port = portFromText(ed_port->text());
    ClientSocket1->setHost(ed_ip->text());
    ClientSocket1->setPort(port);
    m_connectStarted = Exchange::Clock::now();
    ClientSocket1->setActive(true);
}

void Tzarvo_ascii_client::bt_disconnectClick()
{
    ClientSocket1->setActive(false);
}

void Tzarvo_ascii_client::ClientSocket1Connect()
{
    // Nothing this window showed before tells what this device has.
    showUnknown();
    m_unreadable.reset();
    stopWaiting();
    showStatus();
    showConnected(true);
    sleepUnlessPolling();
    // What the device sends on accept answers nothing: the first reads go
    // once its quiet has passed.
    using namespace std::chrono;
    timer_greeting->start(ceil<milliseconds>(greetingQuiet(Exchange::Clock::now() - m_connectStarted)));
}

void Tzarvo_ascii_client::timer_greetingTimer()
{
    // Each step asks again: a failed send closes the connection.
    if (ClientSocket1->active()) sendRequest(Request::ReadOutputs);
    if (ClientSocket1->active()) sendRequest(Request::ReadInputs);
    if (ClientSocket1->active()) sendRequest(Request::ReadBothCounters);
}

void Tzarvo_ascii_client::ClientSocket1Disconnect()
{
    ClientSocket1->setActive(false);
    // A device that closed has said all it will: a piece that ends on its
    // own terminator is a reply, even before its quiet has passed.
    const std::vector<Event> last
        = ClientSocket1->closedByPeer() ? m_exchange.end(Exchange::Clock::now()) : std::vector<Event>{};
    stopWaiting();
    StatusBar1->setSimpleText(QStringLiteral("No Connection"));
    showConnected(false);
    sleepUnlessPolling();
    showEvents(last);
}

void Tzarvo_ascii_client::ClientSocket1Error(ClientSocket::ErrorKind, int& ErrorCode)
{
    ClientSocket1->setActive(false);
    stopWaiting();
    StatusBar1->setSimpleText(QStringLiteral("Error %1 - No Connection").arg(ErrorCode));
    ErrorCode = 0;
    showConnected(false);
    sleepUnlessPolling();
}

void Tzarvo_ascii_client::ClientSocket1Read()
{
    std::vector<Event> events = takeEvents();
    m_exchange.feed(ClientSocket1->receiveText(), Exchange::Clock::now(), events);
    waitForExchange();
    showEvents(events);
    giveBack(events);
}

// A request has waited its time, or a piece with a foreign terminator its
// quiet.
//
// The timer is moved only to an earlier deadline: at fast polling,
// stopping and starting it at every reply and request would cost more
// than the rest of a tick. So, once it runs out, it is set again for what
// still waits.
void Tzarvo_ascii_client::timer_answerTimer()
{
    m_exchangeDue.reset();
    const std::vector<Event> events = m_exchange.expire(Exchange::Clock::now());
    waitForExchange();
    showEvents(events);
}

// Connect and Disconnect take turns. The focus goes from the one disabled
// to the other, not on along the tab order into the password field, whose
// selected text a screen reader would speak over the status. Also while
// another window is active (a screen reader's own, a notification): the
// window keeps its focus widget for when it is active again, and Qt would
// move that on into the password field all the same.
void Tzarvo_ascii_client::showConnected(bool connected)
{
    QPushButton* const now = connected ? bt_disconnect : bt_connect;
    QPushButton* const before = connected ? bt_connect : bt_disconnect;
    now->setEnabled(true);
    if (focusWidget() == before) now->setFocus(Qt::OtherFocusReason);
    before->setEnabled(false);
    gb_io->setEnabled(connected);
}

// The status names the address of the attempt that connected: the field
// may have been edited while it waited. After it: that a request went
// unanswered, that the device's answers cannot be told from its unasked
// replies, that a switch or clear was not confirmed. It is set only when
// its text changes, so that a screen reader says each change once.
void Tzarvo_ascii_client::showStatus()
{
    QString text = QStringLiteral("Connected to ") + ClientSocket1->host();
    if (m_unanswered.any()) text += QStringLiteral(" - no answer");
    if (m_ambiguous.any()) text += QStringLiteral(" - ") + m_ambiguity;
    if (!m_unconfirmed.isEmpty()) text += QStringLiteral(" - ") + m_unconfirmed;
    if (StatusBar1->simpleText() != text) StatusBar1->setSimpleText(text);
}

// Until the device answers, the boxes are partially checked and the
// counter fields empty.
void Tzarvo_ascii_client::showUnknown()
{
    cb_output0->showUnknown();
    cb_output1->showUnknown();
    cb_input0->showState(Qt::PartiallyChecked);
    cb_input1->showState(Qt::PartiallyChecked);
    ed_counter0->showText({});
    ed_counter1->showText({});
}

// The connection has gone (or a new one begins): a reply cut by the close
// will never be whole and is dropped unshown, and nothing of it answers
// anything any more.
void Tzarvo_ascii_client::stopWaiting()
{
    m_exchange.reset();
    timer_answer->stop();
    m_exchangeDue.reset();
    timer_greeting->stop();
    m_switchOpen = false;
    m_switchSent = 0;
    m_unanswered.reset();
    m_ambiguous.reset();
    m_unconfirmed.clear();
}

// The timer runs to the earliest time the exchange waits for.
void Tzarvo_ascii_client::waitForExchange()
{
    const auto due = m_exchange.deadline();
    if (!due || (m_exchangeDue && *m_exchangeDue <= *due)) return;
    m_exchangeDue = due;
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(*due - Exchange::Clock::now());
    timer_answer->start(std::max(left, milliseconds(0)));
}

namespace {

// What the status says of a switch or clear that no read-back confirmed.
QString unconfirmedText(const Event& e)
{
    const Ask& ask = e.request->ask;
    const bool shows = e.doubt == Event::Doubt::ShowsOther;
    if (ask.request == Request::SwitchOutput)
        return QStringLiteral("output %1 %2")
            .arg(ask.channel)
            .arg(shows ? (ask.on ? QStringLiteral("stayed off") : QStringLiteral("stayed on"))
                       : QStringLiteral("not confirmed"));
    if (!shows) return QStringLiteral("clear not confirmed");
    return ask.request == Request::ClearCounter ? QStringLiteral("counter %1 not cleared").arg(ask.channel)
                                                : QStringLiteral("counters not cleared");
}

} // namespace

// Each reply sets what it carries, a later one over an earlier one, whether
// or not it answers a request; the first that cannot be shown goes to the
// error report. "No answer" is about the kinds asked: it holds from a
// request of a kind that went unanswered until a reply of that kind comes,
// whatever else the device sends meanwhile; so does an ambiguous answer's
// word, until an answer of its kind counts again. A switch or clear not
// confirmed is said until an answer confirms one, the next switch, or the
// connection's end; the outputs are then unknown again. The read-backs the
// Exchange asks for go out after the replies are shown.
void Tzarvo_ascii_client::showEvents(const std::vector<Event>& events)
{
    if (events.empty()) return;
    const std::string* failure = nullptr;
    std::vector<Ask> readBacks;
    for (const Event& e : events) {
        switch (e.type) {
        case Event::Type::Unanswered:
            m_unanswered.set(std::size_t(e.request->answer));
            if (e.request->id == m_switchSent) m_switchOpen = false;
            continue;
        case Event::Type::ReadAgain: readBacks.push_back(e.readBack); continue;
        case Event::Type::Unconfirmed:
            m_unconfirmed = unconfirmedText(e);
            if (e.request->ask.request == Request::SwitchOutput) {
                cb_output0->showUnknown();
                cb_output1->showUnknown();
            }
            continue;
        case Event::Type::Answer:
        case Event::Type::Unasked:
        case Event::Type::Unreadable:
        case Event::Type::Ambiguous: break;
        }
        const Reply& reply = e.reply;
        m_unanswered.reset(std::size_t(reply.kind));
        if (e.type == Event::Type::Ambiguous) {
            m_ambiguous.set(std::size_t(reply.kind));
            m_ambiguity = QString::fromStdString(e.report);
        } else if (e.type == Event::Type::Answer) {
            m_ambiguous.reset(std::size_t(reply.kind));
            if (!e.confirms.empty()) m_unconfirmed.clear();
        }
        // While a switch waits for its answer, an output reply to a request
        // of before it (or to none) tells what the outputs were, not what
        // they are: the boxes stay unknown.
        const bool sinceSwitch = e.request && e.request->id >= m_switchSent;
        const bool switchOpen = m_switchOpen;
        if (e.request && e.request->id == m_switchSent) m_switchOpen = false;
        const ReplyChanges& c = reply.changes;
        if (!switchOpen || sinceSwitch) {
            showTick(cb_output0, c.output0);
            showTick(cb_output1, c.output1);
        }
        showTick(cb_input0, c.input0);
        showTick(cb_input1, c.input1);
        showText(ed_counter0, c.counter0);
        showText(ed_counter1, c.counter1);
        if (reply.failure && !failure) failure = &*reply.failure;
    }
    if (ClientSocket1->active()) showStatus();
    for (const Ask& a : readBacks) sendRequest(a.request, a.channel, a.on);
    if (failure) showUnreadable(QString::fromUtf8(*failure));
}

// At most one box in a while, so that the operator can always reach
// Disconnect and the outputs.
void Tzarvo_ascii_client::showUnreadable(const QString& message)
{
    const std::optional<QString> text = m_unreadable.admit(message, UnreadableReplies::Clock::now());
    if (!text) return;
    ErrorReport::show(*text);
    m_unreadable.confirmed(UnreadableReplies::Clock::now());
}

void Tzarvo_ascii_client::cb_outputMouseUp(QObject* Sender)
{
    const bool zero = Sender == cb_output0;
    const Qt::CheckState state = (zero ? cb_output0 : cb_output1)->asked();
    // A release that leaves a box unknown has no state to hold.
    if (state == Qt::PartiallyChecked) return;
    // A new switch: what the status said of the last one is over.
    m_unconfirmed.clear();
    sendRequest(Request::SwitchOutput, zero ? 0 : 1, state == Qt::Checked);
    if (!ClientSocket1->active()) return;
    // What was clicked is asked for, not what the device has: until its
    // output answer comes, neither output is known.
    cb_output0->showUnknown();
    cb_output1->showUnknown();
    showStatus();
}

void Tzarvo_ascii_client::bt_outputsreadClick()
{
    sendRequest(Request::ReadOutputs);
}

void Tzarvo_ascii_client::bt_inputsreadClick()
{
    sendRequest(Request::ReadInputs);
}

void Tzarvo_ascii_client::bt_counterreadClick(QObject* Sender)
{
    sendRequest(Request::ReadCounter, Sender == bt_counterread0 ? 0 : 1);
}

void Tzarvo_ascii_client::bt_counterclearClick(QObject* Sender)
{
    sendRequest(Request::ClearCounter, Sender == bt_counterclear0 ? 0 : 1);
}

void Tzarvo_ascii_client::bt_counterreadallClick()
{
    sendRequest(Request::ReadBothCounters);
}

void Tzarvo_ascii_client::bt_counterclearallClick()
{
    sendRequest(Request::ClearBothCounters);
}

void Tzarvo_ascii_client::timer_pollingTimer()
{
    // Nothing goes before the greeting's quiet has passed.
    if (timer_greeting->isActive()) return;
    // Each step asks again: a failed send closes the connection.
    if (ClientSocket1->active() && cb_output_polling->isChecked()) sendRequest(Request::ReadOutputs);
    if (ClientSocket1->active() && cb_input_polling->isChecked()) sendRequest(Request::ReadInputs);
    if (ClientSocket1->active() && cb_counter_polling->isChecked()) sendRequest(Request::ReadBothCounters);
}

// A tick sends nothing unless connected with a polling box ticked; the
// timer then keeps its grid without waking the program.
void Tzarvo_ascii_client::sleepUnlessPolling()
{
    const bool polling
        = cb_output_polling->isChecked() || cb_input_polling->isChecked() || cb_counter_polling->isChecked();
    timer_polling->setAsleep(!(ClientSocket1->active() && polling));
}

void Tzarvo_ascii_client::ed_intervalChange()
{
    // A negative entry keeps its bits: an interval of more than 24 days.
    timer_polling->setInterval(static_cast<std::uint32_t>(integerOfField(ed_interval->text())));
}
