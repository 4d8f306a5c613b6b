#pragma once
// The listening socket, on its own descriptor and the event loop.
//
// Not a QTcpServer: when the process runs out of descriptors, QTcpServer
// (Qt 6.4) keeps being woken for the waiting connection it cannot accept and
// tries again at once, for ever, at full speed and without a word. Here
// accepting stops a few descriptors short of the limit (a process with none
// left cannot even open a pipe, which the sanitizers' checks do), the stop is
// logged once, and accepting starts again when any descriptor of the process
// has been freed. Connections that come meanwhile wait in the kernel's queue.
//
// Descriptors are the process's, not a listener's: in a fleet, the device
// that runs out may be one that has no connection of its own to wait for, so
// a close anywhere wakes every listener that stopped (resumeAll()).

#include "SocketPoll.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <string>
#include <vector>

class Listener : public QObject, private SocketPoll::Watcher {
    Q_OBJECT
public:
    Listener(SocketPoll& poll, QObject* parent);
    ~Listener() override;

    // False, with the reason in errorString(), when it cannot listen.
    bool listen(const QHostAddress& address, quint16 port);
    // The same on a socket bindRange() bound, which it takes over.
    bool listenOn(int boundFd);

    // Up to `count` sockets bound to ports of `address` that no other socket
    // holds (not even with SO_REUSEADDR), in order below the kernel's
    // ephemeral ports, consecutive where none is held; fewer when no more
    // were found. See Listener.cpp for why.
    static std::vector<int> bindRange(const QHostAddress& address, int count);
    QString errorString() const { return m_error; }
    // The last failure was for want of a descriptor.
    bool outOfDescriptors() const { return m_outOfDescriptors; }
    QHostAddress address() const { return m_address; }
    quint16 port() const { return m_port; }
    std::string name() const; // "ADDR:PORT" ("[ADDR]:PORT" for IPv6), as the log names it

    // A descriptor of the process has been freed: every listener that had
    // stopped tries again (soon, from the event loop, not inside the close).
    static void resumeAll();

signals:
    void accepted(int fd); // a new non-blocking connection, now the receiver's to close

private:
    void ready(std::uint32_t events) override;
    void acceptWaiting();
    void stopAccepting(const std::string& reason);
    void resume();
    bool failed(int error);

    int m_fd = -1;
    SocketPoll& m_poll;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_error;
    bool m_outOfDescriptors = false;
    bool m_atLimit = false; // out of descriptors: not accepting, and said so
};
