#pragma once
// One accepted TCP connection, on its own descriptor and the process's
// SocketPoll.
//
// Not a QTcpSocket, for two things a device must do that it cannot: when the
// peer shuts down only its sending side, QTcpSocket closes the whole
// connection at once and drops the replies still to be written; and it keeps
// taking bytes from the kernel into memory whether or not they can be
// answered. Here the peer's end of input is only reported, and reading can be
// switched off so that the kernel's buffer fills and TCP holds the peer back.
//
// Each report of the poll reads at most readBudget bytes: a connection that
// floods the device gets its share of a pass and no more, and the rest of
// its bytes wait in the kernel, where TCP holds it back.

#include "SocketPoll.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

class PeerSocket : public QObject, private SocketPoll::Watcher {
    Q_OBJECT
public:
    // Bytes read from one connection in one pass.
    static constexpr qsizetype readBudget = 2 * 1024;

    // Takes over `fd`, an accepted non-blocking TCP socket; closes it when deleted.
    PeerSocket(int fd, SocketPoll& poll, QObject* parent);
    ~PeerSocket() override;

    QString peerName() const { return m_peer; } // "ADDR:PORT"
    bool isOpen() const { return m_fd >= 0; }

    // While off, nothing more is read; bytes wait in the kernel.
    void setReading(bool on);
    // Reads once now, without waiting for the poll to report the socket: a
    // client's first request has usually come with its connection.
    void readNow();

    // Queues bytes; they leave at the end of the poll's pass (or soon, when
    // written outside one), so that what is written in one pass goes out
    // together.
    void write(const QByteArray& bytes);
    qint64 bytesToWrite() const { return m_out.size(); }

    // Ends the connection with FIN. Bytes still queued are lost: callers wait
    // for bytesToWrite() to reach 0 first.
    void close();
    // Ends the connection with RST (a zero linger time).
    void reset();

signals:
    // The bytes are valid during the call only.
    void received(QByteArrayView bytes);
    void readEnded();                // the peer sends no more (shut down or closed)
    void bytesWritten(qint64 count); // taken by the kernel
    void failed();                   // the connection broke; the socket is closed

private:
    void ready(std::uint32_t events) override;
    void passEnded() override;
    void readOnce();
    void sendQueued();
    void updateInterest();
    void fail();
    void closeDescriptor();

    int m_fd;
    SocketPoll& m_poll;
    QString m_peer;
    QByteArray m_out;
    std::uint32_t m_interest = 0;  // what the poll watches for
    bool m_reading = true;         // wanted by the connection
    bool m_readEnded = false;      // the peer's end of input has come
    bool m_waitingToWrite = false; // the kernel took only part: wait until it is writable
    bool m_sendAsked = false;      // the end of the pass will send
};
