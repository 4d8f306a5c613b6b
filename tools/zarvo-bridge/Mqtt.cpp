#include "Mqtt.h"

#include "Log.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <asio/post.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace ZarvoBridge {

namespace {

using namespace std::chrono_literals;

// A connect that has had no CONNACK this long is given up and tried again.
constexpr auto connectLimit = 10s;

std::string reason(int rc, int error)
{
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(error);
    return mosquitto_strerror(rc);
}

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

std::string seconds(std::chrono::milliseconds wait)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f s", double(wait.count()) / 1000);
    return text;
}

} // namespace

Mqtt::Mqtt(asio::io_context& io, const BrokerConfig& broker, std::string statusTopic)
    : m_io(io)
    , m_broker(broker)
    , m_statusTopic(std::move(statusTopic))
    , m_hosts(broker.hosts.empty() ? std::vector<BrokerAddress>{{broker.host, broker.port}} : broker.hosts)
    , m_peer(addressText(m_hosts.front()))
    , m_misc(io)
    , m_reconnect(io)
    , m_stopLimit(io)
    , m_resubscribe(io)
    , m_commandsTopic(m_statusTopic.substr(0, m_statusTopic.rfind('/') + 1) + "commands")
{
    static Library library;
    m_mosq = mosquitto_new(m_broker.clientId.empty() ? nullptr : m_broker.clientId.c_str(), true, this);
    if (!m_mosq) throw std::runtime_error(std::string("mosquitto_new: ") + std::strerror(errno));
    // MQTT 5 where the broker has it, for retain-as-published: a retained
    // command is seen as such also when it arrives on a live subscription,
    // and is then ignored. 3.1.1 clears that flag on live delivery.
    m_version = m_broker.protocol == Protocol::V311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
    m_versionWhy = m_broker.protocol == Protocol::Auto ? "" : ", as configured";
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, m_version);
    mosquitto_will_set(m_mosq, m_statusTopic.c_str(), 7, "offline", 1, true);
    if (!m_broker.username.empty()) {
        mosquitto_username_pw_set(
            m_mosq, m_broker.username.c_str(), m_broker.passwordFile.empty() ? nullptr : m_broker.password.c_str());
    }
    if (!m_broker.caFile.empty()) {
        const int rc = mosquitto_tls_set(m_mosq, m_broker.caFile.c_str(), nullptr,
            m_broker.certFile.empty() ? nullptr : m_broker.certFile.c_str(),
            m_broker.keyFile.empty() ? nullptr : m_broker.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("broker TLS settings: " + reason(rc, errno));
    }
    mosquitto_connect_callback_set(m_mosq, &Mqtt::onConnectCb);
    mosquitto_disconnect_callback_set(m_mosq, &Mqtt::onDisconnectCb);
    mosquitto_message_callback_set(m_mosq, &Mqtt::onMessageCb);
    mosquitto_subscribe_callback_set(m_mosq, &Mqtt::onSubscribeCb);
    mosquitto_log_callback_set(m_mosq, &Mqtt::onLogCb);
}

Mqtt::~Mqtt()
{
    // A connect still running on the look-up thread uses m_mosq.
    m_lookup.join();
    if (m_socket) m_socket->release(); // the socket is libmosquitto's to close
    mosquitto_destroy(m_mosq);
}

void Mqtt::start()
{
    connectNow();
}

const char* Mqtt::version() const
{
    return m_version == MQTT_PROTOCOL_V5 ? "5" : "3.1.1";
}

void Mqtt::relearn()
{
    if (m_broker.protocol != Protocol::Auto || m_version == MQTT_PROTOCOL_V5) return;
    m_version = MQTT_PROTOCOL_V5;
    m_versionWhy.clear();
    BridgeLog::line("broker " + m_peer + ": MQTT 5 is tried again at the next connect");
}

// With protocol "auto", a broker that will not have MQTT 5 (it refuses the
// version, or closes the connection without a CONNACK) is spoken to in
// 3.1.1 from then on, until the next start or reload. True when the
// version changed: the caller connects again at once.
bool Mqtt::fallBack(const std::string& why)
{
    if (m_broker.protocol != Protocol::Auto || m_version != MQTT_PROTOCOL_V5) return false;
    m_version = MQTT_PROTOCOL_V311;
    m_versionWhy = ", the broker did not take MQTT 5: " + why;
    BridgeLog::line("broker " + m_peer + ": MQTT 5 not taken (" + why + "); trying MQTT 3.1.1");
    return true;
}

// The CONNACK's code in words: MQTT 5's reason codes, or 3.1.1's six.
std::string Mqtt::refusal(int rc) const
{
    return m_version == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
}

// The old socket (if any) is libmosquitto's to close: stop watching it first.
void Mqtt::dropSocket()
{
    m_drained = nullptr;
    if (m_socket) m_socket->release();
    m_socket.reset();
    m_fd = -1;
    m_readArmed = m_writeArmed = false;
    newGeneration();
}

// libmosquitto looks the name up with a blocking getaddrinfo inside its
// connect calls: they run on the look-up thread, and the loop (every
// device) goes on meanwhile. The name is still the one the library has,
// so TLS checks the certificate against it. Until the call is back the
// loop leaves m_mosq alone (nothing is published while not connected).
void Mqtt::connectNow()
{
    if (m_stopping || m_inLibrary) return;
    dropSocket();
    m_inLibrary = true;
    m_connecting = true;
    m_tcpUp = false;
    m_libraryError.clear();
    // The version of this attempt (set here, on the loop, while the
    // look-up thread is not in the library).
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, m_version);
    const Generation gen = m_life;
    // The broker of the list in turn; TLS checks its certificate against
    // this host's own name.
    asio::post(m_lookup, [this, gen, to = m_hosts[m_hostIndex]] {
        const int rc = mosquitto_connect_async(m_mosq, to.host.c_str(), to.port, m_broker.keepaliveS);
        const int error = errno;
        // `this` outlives the call: the destructor joins this thread first.
        asio::post(m_io, [this, gen, rc, error] {
            m_inLibrary = false;
            if (!gen.expired())
                onConnectStarted(rc, error);
            else if (m_stopping)
                finishStop();
        });
    });
}

void Mqtt::onConnectStarted(int rc, int error)
{
    if (m_stopping) {
        finishStop();
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc, error);
        return;
    }
    syncSocket();
    service();
    // Bound the attempt: a broker that never answers the SYN or the CONNECT.
    const Generation gen = m_life;
    m_reconnect.expires_after(connectLimit);
    m_reconnect.async_wait([this, gen](const std::error_code& ec) {
        if (ec || gen.expired() || !m_connecting || m_connected) return;
        lost(MOSQ_ERR_ERRNO, ETIMEDOUT);
    });
}

// After a failed attempt or a lost connection: the next broker of the list,
// at once within a turn of it, after the back-off (which grows per whole
// turn) when the turn is over. One broker is a turn of its own.
std::chrono::milliseconds Mqtt::nextBroker()
{
    if (m_hosts.size() > 1) {
        m_hostIndex = (m_hostIndex + 1) % m_hosts.size();
        m_peer = addressText(m_hosts[m_hostIndex]);
        if (m_hostIndex != m_turnStart) return 0ms;
    }
    return m_backoff.next();
}

std::string Mqtt::retryText(std::chrono::milliseconds wait) const
{
    if (wait == 0ms) return "trying " + m_peer + " next";
    return "trying " + (m_hosts.size() > 1 ? m_peer + " " : std::string()) + "again after " + seconds(wait)
        + ", doubling to 30 s";
}

// One line per broker and reason in an outage, not one per attempt.
bool Mqtt::sayOnce(const std::string& what)
{
    return m_outageSaid.size() < 64 && m_outageSaid.insert(what).second;
}

void Mqtt::scheduleReconnect(std::chrono::milliseconds wait)
{
    if (m_stopping) return;
    m_reconnect.expires_after(wait);
    m_reconnect.async_wait([this](const std::error_code& ec) {
        if (!ec) connectNow();
    });
}

// What failed in a TLS connect, from OpenSSL's own text that libmosquitto
// logs before it says "A TLS error occurred."
std::string Mqtt::tlsReason() const
{
    const std::string& e = m_libraryError;
    if (e.find("host name verification failed") != std::string::npos
        || e.find("hostname mismatch") != std::string::npos)
        return "TLS: host name mismatch: the certificate is not for " + m_hosts[m_hostIndex].host;
    if (e.find("certificate verify failed") != std::string::npos)
        return "TLS: certificate verification failed"
            + (e == "certificate verify failed" ? std::string() : " (" + e + ")");
    if (!e.empty()) return "TLS: handshake failed (" + e + ")";
    return "TLS: handshake failed";
}

void Mqtt::lost(int rc, int error)
{
    const bool was = m_connected || m_failing;
    // A TLS handshake that fails is no sign of the MQTT version.
    const bool unanswered = m_connecting && m_tcpUp && !was && rc != MOSQ_ERR_TLS;
    m_connected = m_failing = false;
    m_resubscribe.cancel();
    m_resubscribeArmed = false;
    m_connecting = false;
    dropSocket();
    if (m_stopping) {
        finishStop();
        return;
    }
    if (unanswered && !m_refused
        && fallBack(rc == MOSQ_ERR_ERRNO && error == ETIMEDOUT ? "no CONNACK within 10 s"
                                                               : "the connection closed without a CONNACK")) {
        scheduleReconnect(0ms);
        return;
    }
    // A refusal has been said already (and the next broker chosen); the
    // closed connection after it is part of it.
    if (m_refused) {
        m_refused = false;
        scheduleReconnect(m_refusedWait);
        return;
    }
    const std::string why = rc == MOSQ_ERR_TLS ? tlsReason() : reason(rc, error);
    const std::string peer = m_peer;
    const auto wait = nextBroker();
    if (was)
        BridgeLog::line("broker " + peer + ": connection lost: " + why
            + (m_hosts.size() > 1 ? " (" + retryText(wait) + ")" : std::string()));
    else if (sayOnce(peer + " " + why))
        BridgeLog::line("broker " + peer + ": no connection: " + why + " (" + retryText(wait) + ")");
    if (was) sayOnce(peer + " " + why);
    scheduleReconnect(wait);
}

void Mqtt::syncSocket()
{
    const int fd = mosquitto_socket(m_mosq);
    if (fd == m_fd) return;
    dropSocket();
    m_fd = fd;
    if (fd < 0) return;
    m_socket = std::make_unique<asio::posix::stream_descriptor>(m_io, fd);
    armRead();
}

void Mqtt::armRead()
{
    if (!m_socket || m_readArmed) return;
    m_readArmed = true;
    // Asio re-arms the descriptor (EPOLL_CTL_MOD) for each wait, so bytes
    // left unread after one read wake this wait again: one read per wake-up.
    m_socket->async_wait(
        asio::posix::descriptor_base::wait_read, [this, gen = Generation(m_life)](const std::error_code& ec) {
            if (gen.expired()) return;
            m_readArmed = false;
            if (ec || !readBroker()) return;
            armRead();
            service();
        });
}

// Whether the attempt got as far as a TCP connection: a broker that then
// closes it without a CONNACK is one that may not speak MQTT 5.
void Mqtt::noteTcpUp()
{
    if (m_tcpUp || !m_connecting || m_fd < 0) return;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    m_tcpUp = ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

void Mqtt::readNow()
{
    if (!m_socket || !m_connected || m_inLibrary) return;
    if (readBroker()) service();
}

// One read of what the broker sent; false when the connection has gone or a
// callback inside has replaced the socket.
bool Mqtt::readBroker()
{
    noteTcpUp();
    const Generation gen = m_life;
    const int rc = mosquitto_loop_read(m_mosq, 64);
    const int error = errno;
    if (gen.expired()) return false;
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc, error);
        return false;
    }
    syncSocket();
    return !gen.expired();
}

void Mqtt::armWrite()
{
    if (!m_socket || m_writeArmed) return;
    m_writeArmed = true;
    m_socket->async_wait(
        asio::posix::descriptor_base::wait_write, [this, gen = Generation(m_life)](const std::error_code& ec) {
            if (gen.expired()) return;
            m_writeArmed = false;
            if (ec) return;
            const int rc = mosquitto_loop_write(m_mosq, 64);
            const int error = errno;
            if (gen.expired()) return;
            if (rc != MOSQ_ERR_SUCCESS) {
                lost(rc, error);
                return;
            }
            noteTcpUp();
            service();
        });
}

// After anything that may have queued packets or changed the socket: watch
// for room to write.
void Mqtt::service()
{
    syncSocket();
    if (m_socket && mosquitto_want_write(m_mosq)) {
        armWrite();
    } else if (m_drained && m_connected) {
        asio::post(m_io, [this, gen = Generation(m_life), next = std::move(m_drained)] {
            if (!gen.expired() && m_connected) next();
        });
        m_drained = nullptr;
    }
}

void Mqtt::retain(const std::string& topic, const std::string& payload, Rank rank)
{
    auto [it, inserted] = m_store.try_emplace(topic, Entry{payload, rank, false});
    if (!inserted) {
        if (it->second.payload == payload && !it->second.removal) return;
        it->second = Entry{payload, rank, false};
    }
    if (m_connected) publish(topic, payload);
}

void Mqtt::publishOnce(const std::string& topic, std::string_view payload)
{
    if (m_connected) publish(topic, payload, false);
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

void Mqtt::publish(const std::string& topic, std::string_view payload, bool retained)
{
    // QoS 0: nothing is kept for a resend after a reconnect, which would
    // bring an old value back after the new one. What a lost connection
    // swallowed goes out again from the store.
    const int rc = mosquitto_publish(
        m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, retained);
    const int error = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
        service();
        return;
    }
    // Counted, not logged one by one: a broker lost mid-burst is one line
    // (from lost(), with this first reason), not one per message.
    ++m_publishErrors;
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST) {
        if (m_connected) {
            // No more publishes into a connection gone; lost() says it once.
            m_connected = false;
            m_failing = true;
            asio::post(m_io, [this, gen = Generation(m_life), rc, error] {
                if (!gen.expired()) lost(rc, error);
            });
        }
        return;
    }
    BridgeLog::limited("broker " + m_peer, "publish", "cannot publish " + topic + ": " + reason(rc, error));
}

// The bridge's own topics first, the removals of topics no device holds any
// more, then the Store's, which goes on in slices.
void Mqtt::republishAll()
{
    for (const Rank rank : {Rank::Status, Rank::Availability, Rank::State, Rank::Discovery}) {
        for (const auto& [topic, entry] : m_store) {
            if (entry.rank == rank) publish(topic, entry.payload);
        }
    }
    std::erase_if(m_store, [](const auto& item) { return item.second.removal; });
    if (m_onRepublish) m_onRepublish();
}

void Mqtt::whenDrained(std::function<void()> next)
{
    m_drained = std::move(next);
    service();
}

// Keepalive pings and timeouts: libmosquitto checks them in loop_misc.
void Mqtt::armMisc()
{
    m_misc.expires_after(1s);
    m_misc.async_wait([this, gen = Generation(m_life)](const std::error_code& ec) {
        if (ec || gen.expired() || !m_connected) return;
        mosquitto_loop_misc(m_mosq);
        if (mosquitto_socket(m_mosq) < 0) {
            // libmosquitto closed it: no PINGRESP in time.
            m_fd = -2; // the descriptor is gone; never let release() touch a reused number
            if (m_socket) m_socket->release();
            m_socket.reset();
            lost(MOSQ_ERR_ERRNO, ETIMEDOUT);
            return;
        }
        service();
        armMisc();
    });
}

void Mqtt::onConnectCb(mosquitto*, void* self, int rc)
{
    auto* m = static_cast<Mqtt*>(self);
    if (rc != 0) {
        // Refused (wrong user or password, not authorised, ...): the
        // connection is closed and tried again after the back-off.
        const std::string why = m->refusal(rc);
        if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && m->fallBack("refused: " + why)) {
            m->m_connecting = false;
            m->m_refused = true;
            m->m_refusedWait = 0ms;
            asio::post(m->m_io, [m, gen = Generation(m->m_life)] {
                if (gen.expired()) return;
                m->dropSocket();
                mosquitto_disconnect(m->m_mosq);
                m->m_refused = false;
                m->scheduleReconnect(0ms);
            });
            return;
        }
        const std::string peer = m->m_peer;
        const auto wait = m->nextBroker();
        m->m_refusedWait = wait;
        if (m->sayOnce(peer + " refused " + why))
            BridgeLog::line("broker " + peer + ": connection refused: " + why + " (" + m->retryText(wait) + ")");
        m->m_connecting = false;
        m->m_refused = true;
        asio::post(m->m_io, [m, gen = Generation(m->m_life), wait] {
            if (gen.expired()) return;
            m->dropSocket();
            mosquitto_disconnect(m->m_mosq);
            m->m_refused = false;
            m->scheduleReconnect(wait);
        });
        return;
    }
    m->m_connected = true;
    m->m_connecting = false;
    m->m_refused = false;
    m->m_outageSaid.clear();
    m->m_turnStart = m->m_hostIndex;
    m->m_backoff.reset();
    m->m_reconnect.cancel();
    BridgeLog::line("broker " + m->m_peer + ": connected (MQTT " + m->version() + m->m_versionWhy + ")");
    m->m_subscribing.clear();
    m->m_pendingFilters.clear();
    m->m_refusedFilters.clear();
    m->m_subscribeBackoff.reset();
    for (const std::string& filter : m->m_filters) m->subscribeNow(filter);
    // Its own status too: a last will the broker publishes late (a cluster
    // node that publishes a dead node's will after the bridge came back on
    // another) is put right at once.
    m->subscribeNow(m->m_statusTopic);
    m->sayCommands();
    m->republishAll();
    m->armMisc();
}

void Mqtt::subscribeNow(const std::string& filter)
{
    int mid = 0;
    // The status without retain-as-published: what comes live has no
    // retain flag, what was there before the subscription has.
    const bool status = filter == m_statusTopic;
    const int rc = m_version == MQTT_PROTOCOL_V5 ? mosquitto_subscribe_v5(
                       m_mosq, &mid, filter.c_str(), 0, status ? 0 : MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr)
                                                 : mosquitto_subscribe(m_mosq, &mid, filter.c_str(), 0);
    if (status) {
        if (rc == MOSQ_ERR_SUCCESS) m_subscribing[mid] = filter;
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // Not sent (the connection is going): the next connect sends it.
        m_refusedFilters.insert(filter);
        return;
    }
    m_subscribing[mid] = filter;
    m_pendingFilters.insert(filter);
}

void Mqtt::onSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted)
{
    auto* m = static_cast<Mqtt*>(self);
    // 0x80 and above: refused (3.1.1 has only 0x80, "failure").
    const int code = count > 0 && granted ? granted[0] : 0x80;
    asio::post(m->m_io, [m, gen = Generation(m->m_life), mid, code] {
        if (!gen.expired()) m->subscribed(mid, code);
    });
}

void Mqtt::subscribed(int mid, int code)
{
    const auto it = m_subscribing.find(mid);
    if (it == m_subscribing.end()) return;
    const std::string filter = it->second;
    m_subscribing.erase(it);
    if (filter == m_statusTopic) {
        if (code >= 0x80)
            BridgeLog::limited("error", "subscription " + filter,
                "the broker refused the subscription to the bridge's status " + BridgeLog::printable(filter) + " (code "
                    + std::to_string(code) + "): a last will published late is not put right");
        return;
    }
    m_pendingFilters.erase(filter);
    if (code < 0x80) {
        m_refusedFilters.erase(filter);
    } else {
        std::string why = m_version == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(code) : "failure";
        for (char& c : why) c = char(std::tolower(static_cast<unsigned char>(c)));
        // A refusal at every try: one line, the repeats counted.
        BridgeLog::limited("error", "subscription " + filter,
            "the broker refused the command subscription " + BridgeLog::printable(filter) + " (code "
                + std::to_string(code) + ", " + why + "): no command will reach any device");
        m_refusedFilters.insert(filter);
        m_commandsRefused = true;
        resubscribeLater();
    }
    sayCommands();
}

void Mqtt::resubscribeLater()
{
    if (m_resubscribeArmed) return; // one under way covers every refused filter
    m_resubscribeArmed = true;
    m_resubscribe.expires_after(m_subscribeBackoff.next());
    m_resubscribe.async_wait([this, gen = Generation(m_life)](const std::error_code& ec) {
        if (ec || gen.expired()) return;
        m_resubscribeArmed = false;
        if (!m_connected) return;
        const std::set<std::string> again = m_refusedFilters;
        for (const std::string& filter : again) subscribeNow(filter);
        service();
    });
}

// "on" once the broker has taken every command filter, "off" before that,
// while one is refused, and when the bridge stops. Retained beside the
// status topic, so that it holds for each bridge (or shard) of its own.
void Mqtt::sayCommands()
{
    const bool on = commandsOn();
    if (on && m_commandsRefused) {
        m_commandsRefused = false;
        BridgeLog::line("broker " + m_peer + ": every command subscription taken: commands on");
    }
    retain(m_commandsTopic, on ? "on" : "off", Rank::Status);
}

void Mqtt::onDisconnectCb(mosquitto*, void* self, int)
{
    auto* m = static_cast<Mqtt*>(self);
    if (m->m_stopping) asio::post(m->m_io, [m] { m->finishStop(); });
}

void Mqtt::onMessageCb(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* m = static_cast<Mqtt*>(self);
    if (!m->m_onMessage || !message->topic) return;
    Message msg{message->topic,
        std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
        message->retain};
    // Handled outside libmosquitto's callback, where publishing is plain.
    asio::post(m->m_io, [m, gen = Generation(m->m_life), msg = std::move(msg)] {
        if (msg.topic == m->m_statusTopic) {
            if (!gen.expired()) m->statusSeen(msg);
        } else if (m->m_onMessage) {
            m->m_onMessage(msg);
        }
    });
}

// Someone said this running bridge is offline (or cleared its status):
// a last will published late, or a client's mistake. What was retained
// before the subscription is overwritten by the republish after the
// connect anyway; what comes live is answered at once.
void Mqtt::statusSeen(const Message& message)
{
    if (!m_connected || m_stopping || message.retained) return;
    if (message.payload != "offline" && !message.payload.empty()) return;
    const auto it = m_store.find(m_statusTopic);
    if (it == m_store.end() || it->second.payload != "online") return;
    BridgeLog::limited("broker " + m_peer, "status",
        m_statusTopic + " said " + (message.payload.empty() ? "nothing (an empty message)" : "'offline'")
            + " while the bridge runs (a last will published late?): online again");
    publish(m_statusTopic, "online");
}

// The library's own error lines: OpenSSL's reason for a failed handshake,
// and libmosquitto's own host name check, come only this way. Kept (those
// of the attempt) for the line lost() writes. Called on the look-up thread
// too, while the loop leaves m_mosq alone.
void Mqtt::onLogCb(mosquitto*, void* self, int level, const char* text)
{
    if (level != MOSQ_LOG_ERR || !text) return;
    auto* m = static_cast<Mqtt*>(self);
    std::string line = text;
    if (line.rfind("OpenSSL Error", 0) == 0) {
        // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
        const auto colon = line.rfind(':');
        if (colon != std::string::npos) line = line.substr(colon + 1);
    }
    if (m->m_libraryError.size() > 200) return;
    if (!m->m_libraryError.empty()) m->m_libraryError += "; ";
    m->m_libraryError += BridgeLog::printable(line, {}, 120);
}

void Mqtt::stop(int limitMs, std::function<void()> done)
{
    m_done = std::move(done);
    m_reconnect.cancel();
    if (!m_connected) {
        m_stopping = true;
        // A connect on the look-up thread ends first (finishStop then runs
        // when it is back).
        if (!m_inLibrary) finishStop();
        return;
    }
    // What the last will would say, but said on purpose (a clean
    // DISCONNECT makes the broker discard the will).
    retain(m_statusTopic, "offline", Rank::Status);
    retain(m_commandsTopic, "off", Rank::Status);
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
    if (!m_done || m_inLibrary) return;
    m_stopLimit.cancel();
    m_misc.cancel();
    m_reconnect.cancel();
    dropSocket();
    auto done = std::move(m_done);
    m_done = nullptr;
    done();
}

} // namespace ZarvoBridge
