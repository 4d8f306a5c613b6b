#include "Mqtt.h"

#include "Log.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

namespace ZarvoBridge {

namespace {

using namespace std::chrono_literals;

// The pause between attempts while the broker is away: short, so that all
// state is out again well within a second of its return. An attempt on a
// broker that refuses costs a SYN and its reset.
constexpr auto reconnectDelay = 250ms;
// A connect that has had no CONNACK this long is given up and tried again.
constexpr auto connectLimit = 10s;

std::string reason(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

} // namespace

Mqtt::Mqtt(asio::io_context& io, const BrokerConfig& broker, std::string statusTopic)
    : m_io(io)
    , m_broker(broker)
    , m_statusTopic(std::move(statusTopic))
    , m_peer(broker.host + ":" + std::to_string(broker.port))
    , m_misc(io)
    , m_reconnect(io)
    , m_stopLimit(io)
{
    static Library library;
    m_mosq = mosquitto_new(m_broker.clientId.empty() ? nullptr : m_broker.clientId.c_str(), true, this);
    if (!m_mosq) throw std::runtime_error(std::string("mosquitto_new: ") + std::strerror(errno));
    // MQTT 5, for retain-as-published: a retained command is seen as such
    // also when it arrives on a live subscription, and is then ignored.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_will_set(m_mosq, m_statusTopic.c_str(), 7, "offline", 1, true);
    if (!m_broker.username.empty()) {
        mosquitto_username_pw_set(
            m_mosq, m_broker.username.c_str(), m_broker.passwordFile.empty() ? nullptr : m_broker.password.c_str());
    }
    if (!m_broker.caFile.empty()) {
        const int rc = mosquitto_tls_set(m_mosq, m_broker.caFile.c_str(), nullptr,
            m_broker.certFile.empty() ? nullptr : m_broker.certFile.c_str(),
            m_broker.keyFile.empty() ? nullptr : m_broker.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("broker TLS settings: " + reason(rc));
    }
    mosquitto_connect_callback_set(m_mosq, &Mqtt::onConnectCb);
    mosquitto_disconnect_callback_set(m_mosq, &Mqtt::onDisconnectCb);
    mosquitto_message_callback_set(m_mosq, &Mqtt::onMessageCb);
}

Mqtt::~Mqtt()
{
    if (m_socket) m_socket->release(); // the socket is libmosquitto's to close
    mosquitto_destroy(m_mosq);
}

void Mqtt::start()
{
    connectNow();
}

void Mqtt::connectNow()
{
    if (m_stopping) return;
    // The old socket (if any) is closed by libmosquitto now: stop watching it first.
    if (m_socket) m_socket->release();
    m_socket.reset();
    m_fd = -1;
    ++m_generation;
    const int rc = m_started
        ? mosquitto_reconnect_async(m_mosq)
        : mosquitto_connect_async(m_mosq, m_broker.host.c_str(), m_broker.port, m_broker.keepaliveS);
    m_started = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc);
        return;
    }
    m_connecting = true;
    syncSocket();
    service();
    // Bound the attempt: a broker that never answers the SYN or the CONNECT.
    m_reconnect.expires_after(connectLimit);
    m_reconnect.async_wait([this](const std::error_code& ec) {
        if (ec || !m_connecting || m_connected) return;
        errno = ETIMEDOUT;
        lost(MOSQ_ERR_ERRNO);
    });
}

void Mqtt::scheduleReconnect()
{
    if (m_stopping) return;
    m_reconnect.expires_after(reconnectDelay);
    m_reconnect.async_wait([this](const std::error_code& ec) {
        if (!ec) connectNow();
    });
}

void Mqtt::lost(int rc)
{
    const bool was = m_connected;
    m_connected = false;
    m_connecting = false;
    if (m_socket) m_socket->release();
    m_socket.reset();
    m_fd = -1;
    ++m_generation;
    if (m_stopping) {
        finishStop();
        return;
    }
    // One line per outage (and one per new reason), not one per attempt.
    // A refusal has been said already; the closed connection after it is
    // part of it.
    if (m_refused) {
        m_refused = false;
        scheduleReconnect();
        return;
    }
    const std::string why = reason(rc);
    if (was) {
        BridgeLog::line("broker " + m_peer + ": connection lost: " + why);
        m_loggedOutage = true;
        m_lastFailure = why;
    } else if (!m_loggedOutage || why != m_lastFailure) {
        BridgeLog::line("broker " + m_peer + ": no connection: " + why + " (trying again every 250 ms)");
        m_loggedOutage = true;
        m_lastFailure = why;
    }
    scheduleReconnect();
}

void Mqtt::syncSocket()
{
    const int fd = mosquitto_socket(m_mosq);
    if (fd == m_fd) return;
    if (m_socket) m_socket->release();
    m_socket.reset();
    ++m_generation;
    m_readArmed = m_writeArmed = false;
    m_fd = fd;
    if (fd < 0) return;
    m_socket = std::make_unique<asio::posix::stream_descriptor>(m_io, fd);
    armRead();
}

void Mqtt::armRead()
{
    if (!m_socket || m_readArmed) return;
    m_readArmed = true;
    m_socket->async_wait(
        asio::posix::descriptor_base::wait_read, [this, gen = m_generation](const std::error_code& ec) {
            if (gen != m_generation) return;
            m_readArmed = false;
            if (ec || !readBroker(gen)) return;
            syncSocket();
            // Asio's epoll is edge-triggered: what is left unread gets no new
            // wake-up, so go on at once while bytes wait.
            int waiting = 0;
            if (m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0) {
                asio::post(m_io, [this, gen] {
                    if (gen == m_generation && m_socket && readBroker(gen)) service();
                });
            }
            armRead();
            service();
        });
}

// One read of what the broker sent; false when the connection has gone or a
// callback inside has replaced the socket.
bool Mqtt::readBroker(unsigned gen)
{
    const int rc = mosquitto_loop_read(m_mosq, 64);
    if (gen != m_generation) return false;
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc);
        return false;
    }
    return true;
}

void Mqtt::armWrite()
{
    if (!m_socket || m_writeArmed) return;
    m_writeArmed = true;
    m_socket->async_wait(
        asio::posix::descriptor_base::wait_write, [this, gen = m_generation](const std::error_code& ec) {
            if (gen != m_generation) return;
            m_writeArmed = false;
            if (ec) return;
            const int rc = mosquitto_loop_write(m_mosq, 64);
            if (gen != m_generation) return;
            if (rc != MOSQ_ERR_SUCCESS) {
                lost(rc);
                return;
            }
            service();
        });
}

// After anything that may have queued packets or changed the socket: watch
// for room to write, and keep the keepalive timer going.
void Mqtt::service()
{
    syncSocket();
    if (m_socket && mosquitto_want_write(m_mosq)) armWrite();
}

void Mqtt::set(const std::string& topic, const std::string& payload, Rank rank)
{
    auto [it, inserted] = m_store.try_emplace(topic, Entry{payload, rank});
    if (!inserted) {
        if (it->second.payload == payload && !it->second.removal) return;
        it->second = Entry{payload, rank};
    }
    if (m_connected) publish(topic, payload);
}

void Mqtt::clear(const std::string& topic)
{
    if (m_connected) {
        m_store.erase(topic);
        publish(topic, {});
    } else {
        m_store[topic] = Entry{{}, Rank::Discovery, true};
    }
}

void Mqtt::publish(const std::string& topic, const std::string& payload)
{
    // QoS 0: nothing is kept for a resend after a reconnect, which would
    // bring an old value back after the new one. What a lost connection
    // swallowed goes out again from the store.
    const int rc
        = mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, true);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        BridgeLog::line("broker " + m_peer + ": cannot publish " + topic + ": " + reason(rc));
    service();
}

void Mqtt::republishAll()
{
    for (const Rank rank : {Rank::Status, Rank::Availability, Rank::State, Rank::Discovery}) {
        for (const auto& [topic, entry] : m_store) {
            if (entry.rank == rank) publish(topic, entry.payload);
        }
    }
    std::erase_if(m_store, [](const auto& item) { return item.second.removal; });
}

void Mqtt::onConnectCb(mosquitto*, void* self, int rc)
{
    auto* m = static_cast<Mqtt*>(self);
    if (rc != 0) {
        // Refused (wrong user or password, not authorised, ...): the
        // connection is closed and tried again later.
        const std::string why = mosquitto_reason_string(rc);
        if (why != m->m_lastFailure) BridgeLog::line("broker " + m->m_peer + ": connection refused: " + why);
        m->m_loggedOutage = true;
        m->m_lastFailure = why;
        m->m_connecting = false;
        m->m_refused = true;
        asio::post(m->m_io, [m, gen = m->m_generation] {
            if (gen != m->m_generation) return;
            if (m->m_socket) m->m_socket->release();
            m->m_socket.reset();
            m->m_fd = -1;
            ++m->m_generation;
            mosquitto_disconnect(m->m_mosq);
            m->scheduleReconnect();
        });
        return;
    }
    m->m_connected = true;
    m->m_connecting = false;
    m->m_refused = false;
    m->m_loggedOutage = false;
    m->m_lastFailure.clear();
    m->m_reconnect.cancel();
    BridgeLog::line("broker " + m->m_peer + ": connected");
    for (const std::string& filter : m->m_filters)
        mosquitto_subscribe_v5(m->m_mosq, nullptr, filter.c_str(), 0, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    m->republishAll();
    // Keepalive pings and timeouts: libmosquitto checks them in loop_misc.
    struct Tick {
        static void arm(Mqtt* m, unsigned gen)
        {
            m->m_misc.expires_after(1s);
            m->m_misc.async_wait([m, gen](const std::error_code& ec) {
                if (ec || gen != m->m_generation || !m->m_connected) return;
                mosquitto_loop_misc(m->m_mosq);
                if (mosquitto_socket(m->m_mosq) < 0) {
                    // libmosquitto closed it: no PINGRESP in time.
                    m->m_fd = -2; // the descriptor is gone; never let release() touch a reused number
                    if (m->m_socket) m->m_socket->release();
                    m->m_socket.reset();
                    errno = ETIMEDOUT;
                    m->lost(MOSQ_ERR_ERRNO);
                    return;
                }
                m->service();
                arm(m, gen);
            });
        }
    };
    Tick::arm(m, m->m_generation);
}

void Mqtt::onDisconnectCb(mosquitto*, void* self, int rc)
{
    auto* m = static_cast<Mqtt*>(self);
    if (m->m_stopping) {
        asio::post(m->m_io, [m] { m->finishStop(); });
        return;
    }
    (void)rc;
}

void Mqtt::onMessageCb(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* m = static_cast<Mqtt*>(self);
    if (!m->m_onMessage || !message->topic) return;
    Message msg{message->topic,
        std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
        message->retain};
    // Handled outside libmosquitto's callback, where publishing is plain.
    asio::post(m->m_io, [m, msg = std::move(msg)] {
        if (m->m_onMessage) m->m_onMessage(msg);
    });
}

void Mqtt::stop(int limitMs, std::function<void()> done)
{
    m_done = std::move(done);
    m_reconnect.cancel();
    if (!m_connected) {
        m_stopping = true;
        finishStop();
        return;
    }
    // What the last will would say, but said on purpose (a clean
    // DISCONNECT makes the broker discard the will).
    set(m_statusTopic, "offline", Rank::Status);
    m_stopping = true;
    mosquitto_disconnect(m_mosq);
    service();
    m_stopLimit.expires_after(std::chrono::milliseconds(limitMs));
    m_stopLimit.async_wait([this](const std::error_code& ec) {
        if (!ec) finishStop();
    });
}

void Mqtt::finishStop()
{
    if (!m_done) return;
    m_stopLimit.cancel();
    m_misc.cancel();
    m_reconnect.cancel();
    if (m_socket) m_socket->release();
    m_socket.reset();
    ++m_generation;
    auto done = std::move(m_done);
    m_done = nullptr;
    done();
}

} // namespace ZarvoBridge
