#pragma once
// The listening side: accepts clients and gives each a DeviceConnection.

#include "Listener.h"
#include "Options.h"
#include "RequestFramer.h"
#include "SimStats.h"

#include <QObject>

class DeviceState;
class SocketPoll;

class DeviceServer : public QObject {
    Q_OBJECT
public:
    DeviceServer(const SimOptions& options, DeviceState& state, SocketPoll& poll, QObject* parent);
    ~DeviceServer() override;

    // Starts listening; false (with the reason in errorString) when it cannot.
    bool listen();
    // The same on a socket Listener::bindRange() bound, which it takes over.
    bool listenOn(int boundFd) { return m_listener.listenOn(boundFd); }
    QString errorString() const { return m_listener.errorString(); }
    bool outOfDescriptors() const { return m_listener.outOfDescriptors(); }
    QString listeningAddress() const; // "ADDR:PORT", the port actually bound

    const SimStats& stats() const { return m_stats; }
    // Named in each connection's log lines: " (device K)".
    void setLabel(std::string label) { m_label = std::move(label); }
    int clientCount() const;
    qsizetype pendingRequestBytes() const;

signals:
    void connectionClosed();

private:
    void takeClient(int fd);

    const SimOptions& m_options;
    DeviceState& m_state;
    SocketPoll& m_poll;
    const RequestFramer m_framer;
    SimStats m_stats;
    std::string m_label;
    Listener m_listener;
};
