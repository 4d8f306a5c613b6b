#pragma once
// The listening socket, on its own descriptor and the event loop.
//
// Not a QTcpServer: when the process runs out of descriptors, QTcpServer
// (Qt 6.4) keeps being woken for the waiting connection it cannot accept and
// tries again at once, for ever, at full speed and without a word. Here
// accepting stops a few descriptors short of the limit (a process with none
// left cannot even open a pipe, which the sanitizers' checks do), the stop is
// logged once, and accepting starts again when the server says a descriptor
// has been freed. Connections that come meanwhile wait in the kernel's queue.

#include "SocketPoll.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <string>

class Listener : public QObject, private SocketPoll::Watcher {
    Q_OBJECT
public:
    Listener(SocketPoll& poll, QObject* parent);
    ~Listener() override;

    // False, with the reason in errorString(), when it cannot listen.
    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return m_error; }
    // The last failure was for want of a descriptor.
    bool outOfDescriptors() const { return m_outOfDescriptors; }
    QHostAddress address() const { return m_address; }
    quint16 port() const { return m_port; }

    // A descriptor has been freed: accepting goes on if it had stopped.
    void resume();

signals:
    void accepted(int fd); // a new non-blocking connection, now the receiver's to close

private:
    void ready(std::uint32_t events) override;
    void acceptWaiting();
    void stopAccepting(const std::string& reason);

    int m_fd = -1;
    SocketPoll& m_poll;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_error;
    bool m_outOfDescriptors = false;
    bool m_atLimit = false; // out of descriptors: not accepting, and said so
};
