#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

class QSocketNotifier;
class ZeroWindowWatch;

// A non-blocking TCP client over IPv4, driven by the event loop.
//
// Written on POSIX sockets rather than QTcpSocket on purpose: the status
// line shows the system's own error numbers (QTcpSocket maps them to its
// own enum), a send to a failed connection must fail inside the call that
// sends (QTcpSocket buffers and reports later), and a click's line leaves
// in the handler itself, not at the next turn of the event loop (figures
// in bench/RESULTS.md).
//
// - active() reads true from just before connected() until just before
//   disconnected().
// - setActive(true) looks the host up and connects, both asynchronously; an
//   outcome that comes later (refused, unreachable, timed out) arrives as
//   error() with the system's errno, never inside setActive(). A name that
//   does not resolve, or an attempt that cannot start at all, emits
//   disconnected() and then throws SocketError.
// - setActive(false) closes an open connection and emits disconnected()
//   inside the call; a pending attempt is abandoned silently. When the
//   device closes, disconnected() comes once all it sent has been read.
// - error() hands over an error code by reference; a handler that leaves it
//   non-zero makes the socket throw SocketError for it.
// - A failure that arises in the event loop rather than inside a call (a
//   name that does not resolve, an error left unhandled) is emitted as
//   raised() with its message, for the application's error report.
// - A device that goes silent fails the connection with ETIMEDOUT within
//   seconds, idle or not, and so does a connect that is never answered
//   (the values are in SocketOptions.h). A device that only stops reading,
//   while its TCP answers, stays connected (ZeroWindowWatch).
// - Destroying the socket closes it without emitting anything.
class ClientSocket : public QObject {
    Q_OBJECT
public:
    enum class ErrorKind { General, Send, Receive, Connect, Disconnect, Accept };
    Q_ENUM(ErrorKind)

    explicit ClientSocket(QObject* parent = nullptr);
    ~ClientSocket() override;

    QString host() const { return m_host; }
    void setHost(const QString& host) { m_host = host; }
    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }

    bool active() const { return m_state == State::Open; }
    void setActive(bool active);
    // The last connection ended because the device closed its end, after
    // all it sent had been read: read in disconnected(), what it sent is all
    // it will send. False after any other end, and from the next attempt.
    bool closedByPeer() const { return m_closedByPeer; }

    // Nothing when not open. Otherwise the text goes to one send; what the
    // socket cannot take at once waits (up to 64 KiB) and leaves before any
    // later text, and a text that no longer fits is dropped whole. So the
    // device never gets a line cut short. A failure emits error() inside
    // the call.
    void sendText(std::string_view text);
    // The bytes waiting now (at most 64 KiB), taken with one receive; empty when none.
    std::string receiveText();

signals:
    void connected();
    void disconnected();
    void readyRead();
    void error(ClientSocket::ErrorKind kind, int& errorCode);
    void raised(const QString& message);

private:
    enum class State { Closed, LookingUp, Connecting, Open };
    struct Lookup; // the outcome of a host lookup; POSIX types stay in the .cpp

    void startLookup();
    void lookedUp(unsigned attempt, const Lookup& result);
    void connectTo(std::uint32_t address); // IPv4, network byte order
    void watchWritable();
    void writable();
    void connectFinished();
    void sendUnsent();
    void established();
    void readable();
    void closeOpen();
    void releaseSocket();
    // Runs what the event loop hands the socket; a failure becomes raised().
    void reportingFailures(const std::function<void()>& work);
    void fail(ErrorKind kind, const char* call, int number);
    [[noreturn]] void cannotStart(const char* call, int number, const char* text);

    QString m_host;
    int m_port = 0;
    State m_state = State::Closed;
    int m_fd = -1;
    unsigned m_attempt = 0; // a lookup that finishes for an older attempt is ignored
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    ZeroWindowWatch* m_zeroWindow;
    std::string m_unsent; // the rest of the lines the socket could not take yet
    bool m_closedByPeer = false;
};

class SocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
