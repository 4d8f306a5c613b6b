#include "DeviceServer.h"

#include "DeviceConnection.h"

#include "PeerSocket.h"

DeviceServer::DeviceServer(const SimOptions& options, DeviceState& state, SocketPoll& poll, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_state(state)
    , m_poll(poll)
    , m_framer(options.password.toStdString())
    , m_listener(poll, this)
{
    connect(&m_listener, &Listener::accepted, this, &DeviceServer::takeClient);
}

DeviceServer::~DeviceServer()
{
    // The connections use the framer and the totals, which as members would
    // go before QObject gets round to deleting its children.
    qDeleteAll(findChildren<DeviceConnection*>(Qt::FindDirectChildrenOnly));
}

bool DeviceServer::listen()
{
    return m_listener.listen(m_options.listen, m_options.port);
}

QString DeviceServer::listeningAddress() const
{
    return QString::fromStdString(m_listener.name());
}

int DeviceServer::clientCount() const
{
    return static_cast<int>(findChildren<DeviceConnection*>(Qt::FindDirectChildrenOnly).size());
}

qsizetype DeviceServer::pendingRequestBytes() const
{
    qsizetype total = 0;
    for (const DeviceConnection* connection : findChildren<DeviceConnection*>(Qt::FindDirectChildrenOnly))
        total += connection->pendingRequestBytes();
    return total;
}

void DeviceServer::takeClient(int fd)
{
    const ConnectionContext context{m_options, m_framer, m_state, m_stats, m_label};
    auto* connection = new DeviceConnection(new PeerSocket(fd, m_poll, nullptr), context, this);
    // Its descriptor is closed by now: one is free again for whichever
    // device had stopped accepting, this one or another of the fleet.
    connect(connection, &QObject::destroyed, &m_listener, &Listener::resumeAll);
    connect(connection, &QObject::destroyed, this, &DeviceServer::connectionClosed);
}
