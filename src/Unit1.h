#pragma once

#include "platform/ClientSocket.h"
#include "platform/Timer.h"
#include "UnreadableReplies.h"
#include "zarvo/Exchange.h"
#include "ui_Unit1.h"

#include <QMainWindow>
#include <QTimer>

#include <bitset>
#include <chrono>
#include <optional>

// The main window: its controls come from Unit1.ui, and each of its handlers
// answers one event. The controls show what the device said; which request
// a reply answers, and what still waits, is the Exchange's.
//
// The names here are the program's established names and stay as they
// are, however old-fashioned they look: Unit1 and Project1, the class
// Tzarvo_ascii_client, the control prefixes (bt_, cb_, ed_, gb_, lb_,
// timer_), Label1, Label2, StatusBar1 and ClientSocket1, the handlers named
// after control and event (FormCreate, bt_connectClick, ...), the socket's
// setActive() and the ErrorCode out-parameter of its error event. Operators'
// documents and our tests refer to them; HACKING.md says what each means.
class Tzarvo_ascii_client : public QMainWindow, public Ui::Tzarvo_ascii_client {
    Q_OBJECT
public:
    // A request goes `replyTimeout` without its answer before the status
    // says "no answer"; the program keeps the Exchange's, tests set less.
    explicit Tzarvo_ascii_client(QWidget* parent = nullptr, std::chrono::milliseconds replyTimeout = ::replyTimeout);

    ClientSocket* ClientSocket1;
    Timer* timer_polling;
    // Runs to the earliest time the exchange waits for: a request that has
    // waited 3 s makes the status say "no answer".
    QTimer* timer_answer;
    // Runs from the connect for the greeting's quiet: what the device sends
    // on accept comes in meanwhile, and the first reads go after it.
    QTimer* timer_greeting;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void placeOnScreen();
    void bindEvents();
    template <typename Sender, typename Signal, typename... Args>
    void bind(Sender* sender, Signal signal, void (Tzarvo_ascii_client::*handler)(Args...));
    template <typename Sender, typename Signal>
    void bind(Sender* sender, Signal signal, void (Tzarvo_ascii_client::*handler)(QObject*));

    void FormCreate();
    void bt_connectClick();
    void bt_disconnectClick();
    void ClientSocket1Connect();
    void ClientSocket1Disconnect();
    void ClientSocket1Error(ClientSocket::ErrorKind kind, int& ErrorCode);
    void ClientSocket1Read();
    void timer_answerTimer();
    void timer_greetingTimer();
    void cb_outputMouseUp(QObject* Sender);
    void bt_outputsreadClick();
    void bt_inputsreadClick();
    void bt_counterreadClick(QObject* Sender);
    void bt_counterclearClick(QObject* Sender);
    void bt_counterreadallClick();
    void bt_counterclearallClick();
    void timer_pollingTimer();
    void ed_intervalChange();

    void sendRequest(Request kind, int channel = 0, bool on = false);
    void showEvents(const std::vector<Event>& events);
    void showUnknown();
    void showUnreadable(const QString& message);
    void showStatus();
    void feedWhatIsThere(std::vector<Event>& events);
    std::vector<Event> takeEvents();
    void giveBack(std::vector<Event>& events);
    void showConnected(bool connected);
    void sleepUnlessPolling();
    void waitForExchange();
    void stopWaiting();

    // Which reply answers which request, and when one has waited too long.
    Exchange m_exchange;
    // Event vectors kept from one read to the next (takeEvents, giveBack).
    static constexpr std::size_t longestSpareEvents = 4;
    std::vector<std::vector<Event>> m_spareEvents;
    std::optional<Exchange::Clock::time_point> m_exchangeDue; // timer_answer runs to it
    UnreadableReplies m_unreadable;

    std::bitset<6> m_unanswered;    // by ReplyKind: requests of that kind went unanswered
    std::bitset<6> m_ambiguous;     // by ReplyKind: its answers cannot be told from unasked replies
    QString m_ambiguity;            // what the device does, said in the status
    QString m_unconfirmed;          // a switch or clear no read-back confirmed, said in the status
    std::uint64_t m_switchSent = 0; // the id of the last switch sent
    bool m_switchOpen = false;      // it waits for its answer
    bool m_placed = false;          // the first show has put the window in its place
    Exchange::Clock::time_point m_connectStarted{};
};
