#pragma once
// One accepted TCP connection, on its own descriptor and the event loop.
//
// Not a QTcpSocket, for two things a device must do that it cannot: when the
// peer shuts down only its sending side, QTcpSocket closes the whole
// connection at once and drops the replies still to be written; and it keeps
// taking bytes from the kernel into memory whether or not they can be
// answered. Here the peer's end of input is only reported, and reading can be
// switched off so that the kernel's buffer fills and TCP holds the peer back.

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

class PeerSocket : public QObject {
    Q_OBJECT
public:
    // Takes over `fd`, an accepted non-blocking TCP socket; closes it when deleted.
    PeerSocket(int fd, QObject* parent);
    ~PeerSocket() override;

    QString peerName() const { return m_peer; } // "ADDR:PORT"
    bool isOpen() const { return m_fd >= 0; }

    // While off, nothing more is read; bytes wait in the kernel.
    void setReading(bool on);

    // Queues bytes; they leave when the event loop next runs, so that what is
    // written in one pass goes out together.
    void write(const QByteArray& bytes);
    qint64 bytesToWrite() const { return m_out.size(); }

    // Ends the connection with FIN. Bytes still queued are lost: callers wait
    // for bytesToWrite() to reach 0 first.
    void close();
    // Ends the connection with RST (a zero linger time).
    void reset();

signals:
    void received(const QByteArray& bytes);
    void readEnded();                // the peer sends no more (shut down or closed)
    void bytesWritten(qint64 count); // taken by the kernel
    void failed();                   // the connection broke; the socket is closed

private:
    void onReadable();
    void onWritable();
    void closeDescriptor();

    int m_fd;
    QString m_peer;
    QSocketNotifier m_readNotifier;
    QSocketNotifier m_writeNotifier;
    QByteArray m_out;
    bool m_readEnded = false;
};
