#pragma once
// One client connection: gathers its bytes into request lines, answers them
// from the shared device state and applies the faults chosen on the command
// line. It deletes itself once the connection has ended.

#include "Options.h"
#include "RequestFramer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <string_view>

class DeviceState;
class PeerSocket;
class RejectionLog;
class ReplyWriter;
struct SimStats;

// What every connection shares; all of it outlives the connections.
struct ConnectionContext {
    const SimOptions& options;
    const RequestFramer& framer;
    DeviceState& state;
    SimStats& stats;
    const std::string& label; // " (device K)" when the process serves several, else empty
};

class DeviceConnection : public QObject {
    Q_OBJECT
public:
    // Takes the socket over as a child.
    DeviceConnection(PeerSocket* socket, const ConnectionContext& context, QObject* parent);

    // Bytes received that are not yet judged as a line.
    qsizetype pendingRequestBytes() const { return m_buffer.size(); }

private:
    void onReceived(QByteArrayView data);
    void onReadEnded();
    void onWritten();
    void onGone();
    void judge();
    void onLineTimeout();
    qsizetype pendingLimit() const;
    void updateReading();
    void finish();
    bool takeLines(bool final); // true when lines may be left for another turn
    void skipToNextLine();
    void handle(const Frame& frame, std::string_view line);
    void answer(const RequestForm& form);
    void stopTakingRequests();
    void closeWhenRepliesAreOut();
    void closeSoon();
    void topUpFlood();
    void sendGarbage();
    int requestLimit() const;

    const ConnectionContext m_context;
    PeerSocket* m_socket;
    ReplyWriter* m_writer;
    RejectionLog* m_rejections;
    const QString m_peer;
    QByteArray m_buffer;
    QTimer m_lineTimeout;
    QElapsedTimer m_lastReceipt;
    QTimer m_garbageTimer;
    int m_requests = 0;
    bool m_stopped = false;  // no more requests are taken (the limit, or the peer's end of input)
    bool m_closing = false;  // close or reset has been started
    bool m_gone = false;     // the peer has gone
    bool m_dropping = false; // the rest of an over-long line is skipped, up to the next "GET /"
    bool m_backlog = false;  // lines received are left for another turn: nothing more is read
};
