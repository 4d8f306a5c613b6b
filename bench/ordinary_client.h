#pragma once
// The same client written the way most Qt programs are: QTcpSocket with
// readyRead -> readAll, a QTimer for polling, the handlers as lambdas. It
// loads the very same form (Unit1.ui) and speaks through the same protocol
// code, so that what differs from our window is only how Qt is used. It is
// the benchmarks' reference, never shipped.

#include "zarvo/Protocol.h"
#include "zarvo/ReplyReader.h"
#include "ui_Unit1.h"

#include <QMainWindow>
#include <QTcpSocket>
#include <QTimer>

class OrdinaryClient : public QMainWindow, public Ui::Tzarvo_ascii_client {
    Q_OBJECT
public:
    explicit OrdinaryClient(QWidget* parent = nullptr);
    ~OrdinaryClient() override;

    QTcpSocket* socket;
    QTimer* pollTimer;

    bool isConnected() const { return socket->state() == QAbstractSocket::ConnectedState; }

private:
    void send(Request kind, int channel = 0, bool on = false);
    void readReplies();
    void showReplies(const ReplyChanges& changes);
    void waitForReplyEnd();
    void setConnectedLook(bool connected);

    ReplyReader m_reader;
    QTimer* m_replyWait;
};
