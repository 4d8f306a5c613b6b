#pragma once

#include "platform/ClientSocket.h"
#include "platform/Timer.h"
#include "UnreadableReplies.h"
#include "zarvo/ReplyReader.h"
#include "ui_Unit1.h"

#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <optional>

// The main window: its controls come from Unit1.ui, and each of its handlers
// answers one event. The controls and the socket hold all the state.
//
// The names here are the program's established names and stay as they
// are, however old-fashioned they look: Unit1 and Project1, the class
// Tzarvo_ascii_client, the control prefixes (bt_, cb_, ed_, gb_, lb_,
// timer_), Label1, Label2, StatusBar1 and ClientSocket1, the handlers named
// after control and event (FormCreate, bt_connectClick, ...), the socket's
// setActive() and the ErrorCode out-parameter of its error event. Operators'
// documents and our tests refer to them.
class Tzarvo_ascii_client : public QMainWindow, public Ui::Tzarvo_ascii_client {
    Q_OBJECT
public:
    explicit Tzarvo_ascii_client(QWidget* parent = nullptr);

    ClientSocket* ClientSocket1;
    Timer* timer_polling;
    // Runs while a request is unanswered: "no answer" when the oldest has
    // waited 3 s.
    QTimer* timer_answer;
    // Runs from a switch until an output reply comes, which the outputs
    // show unknown for: after 1 s they are read again.
    QTimer* timer_switch;

private:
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
    void replyWaitTimeout();
    void timer_answerTimer();
    void timer_switchTimer();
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
    void showReplies(const std::vector<Reply>& replies);
    void showUnknown();
    void showUnreadable(const QString& message);
    void showAnswering(bool answering);
    void showConnected(bool connected);
    void waitForReplyEnd();
    void stopWaiting();

    // Cuts the reads into replies; a piece with a foreign terminator is
    // taken when m_replyWait runs out.
    ReplyReader m_replies;
    QTimer* m_replyWait;
    UnreadableReplies m_unreadable;

    // When the oldest request not followed by any reply went out.
    std::optional<std::chrono::steady_clock::time_point> m_unansweredSince;
    bool m_noAnswer = false;     // the status says "no answer"
    bool m_switchReread = false; // timer_switch runs for the read after a switch
};
