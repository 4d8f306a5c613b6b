#pragma once
// The bridge's one connection to the broker: libmosquitto, with its socket
// on the bridge's own event loop (mosquitto_loop_read/write/misc driven by
// readiness and a timer), so that no second thread is needed.
//
// The bridge's own retained topics (its status, "commands") are kept here,
// the devices' in the Store: a value goes out when it changes, and all of
// them again after every (re)connect, these first, then the Store's in
// slices. While the broker is away nothing queues; the latest value per
// topic is what goes out when it returns.

#include "Config.h"
#include "zarvo/Backoff.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace ZarvoBridge {

// The order in which a reconnect publishes everything again.
enum class Rank { Status = 0, Availability = 1, State = 2, Discovery = 3 };

class Mqtt {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained;
    };
    using OnMessage = std::function<void(const Message&)>;

    Mqtt(asio::io_context& io, const BrokerConfig& broker, std::string statusTopic);
    ~Mqtt();
    Mqtt(const Mqtt&) = delete;
    Mqtt& operator=(const Mqtt&) = delete;

    void onMessage(OnMessage handler) { m_onMessage = std::move(handler); }
    // The command topic filters, subscribed on every connect. Each SUBACK
    // is read: a filter the broker refuses is logged and tried again with
    // back-off, and commands are "off" meanwhile.
    void subscribe(std::vector<std::string> filters) { m_filters = std::move(filters); }
    // Every command filter taken by the broker on the connection there is.
    bool commandsOn() const { return m_connected && m_pendingFilters.empty() && m_refusedFilters.empty(); }

    // Starts connecting (and reconnecting whenever the connection is lost).
    void start();

    // Stores a retained value and publishes it: now if it differs from the
    // last one (and the broker is there), and again after every reconnect.
    // For the bridge's own few topics; the devices' are the Store's.
    void retain(const std::string& topic, const std::string& payload, Rank rank);
    // What else goes out again after a connect, called after this object's
    // own topics: it publishes a slice and asks whenDrained() for the next.
    void onRepublish(std::function<void()> handler) { m_onRepublish = std::move(handler); }
    // `next` runs (posted) once libmosquitto has written all it holds, on
    // this connection; never when the connection has gone meanwhile. So a
    // republish of 10,000 devices holds a slice of packets, not all of them.
    void whenDrained(std::function<void()> next);
    // A retained message now (the caller has seen connected()), kept nowhere.
    void publish(const std::string& topic, std::string_view payload, bool retained = true);
    // A value of the moment (the bridge's stats): not retained, not kept,
    // lost while the broker is away.
    void publishOnce(const std::string& topic, std::string_view payload);
    // Removes a topic: an empty retained message (at once, or after the
    // next connect if the broker is away), and the topic is forgotten.
    void clear(const std::string& topic);

    bool connected() const { return m_connected; }
    // Reads what the broker has sent, now: the loop calls it between slices
    // of busy work, so that commands do not wait behind all of it.
    void readNow();
    // "HOST:PORT" of the broker of the list in use (or being tried).
    const std::string& broker() const { return m_peer; }
    // "5" or "3.1.1": the version of the connection (or of the next attempt).
    const char* version() const;
    // With protocol "auto": MQTT 5 is tried again at the next connect.
    void relearn();

    // Publishes the bridge offline (what the last will would say), sends
    // DISCONNECT, and calls `done` once that has left, or after `limitMs`.
    void stop(int limitMs, std::function<void()> done);

    // Publishes the library refused or could not send, since the start.
    std::uint64_t publishErrors() const { return m_publishErrors; }

private:
    struct Entry {
        std::string payload;
        Rank rank;
        bool removal = false; // an empty message still to be sent, then forgotten
    };

    void connectNow();
    void onConnectStarted(int rc, int error);
    void scheduleReconnect(std::chrono::milliseconds wait);
    std::chrono::milliseconds nextBroker();
    std::string retryText(std::chrono::milliseconds wait) const;
    bool sayOnce(const std::string& what);
    void republishAll();
    void lost(int rc, int error);
    void syncSocket();
    void armRead();
    bool readBroker();
    void noteTcpUp();
    void armWrite();
    void service();
    void finishStop();
    void dropSocket();
    void armMisc();
    std::string tlsReason() const;
    bool fallBack(const std::string& why);
    std::string refusal(int rc) const;

    static void onConnectCb(mosquitto*, void* self, int rc);
    static void onDisconnectCb(mosquitto*, void* self, int rc);
    static void onMessageCb(mosquitto*, void* self, const mosquitto_message* message);
    static void onSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted);
    void subscribeNow(const std::string& filter);
    void subscribed(int mid, int code);
    void resubscribeLater();
    void sayCommands();
    void statusSeen(const Message& message);
    static void onLogCb(mosquitto*, void* self, int level, const char* text);

    asio::io_context& m_io;
    BrokerConfig m_broker;
    std::string m_statusTopic;
    std::vector<BrokerAddress> m_hosts;
    std::size_t m_hostIndex = 0;        // the one in use or being tried
    std::size_t m_turnStart = 0;        // where the present turn of the list began
    std::set<std::string> m_outageSaid; // broker and reason lines said in this outage
    std::string m_peer;
    mosquitto* m_mosq = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> m_socket;
    int m_fd = -1;
    // What a handler holds of the socket it was started for: it expires
    // with that socket (and with this object), so a handler that Asio runs
    // afterwards returns without touching anything.
    using Generation = std::weak_ptr<const void>;
    void newGeneration() { m_life = std::make_shared<char>(); }
    std::shared_ptr<const void> m_life = std::make_shared<char>();
    bool m_readArmed = false, m_writeArmed = false;
    asio::steady_timer m_misc;
    asio::steady_timer m_reconnect;
    asio::steady_timer m_stopLimit;
    bool m_connected = false, m_connecting = false;
    bool m_stopping = false;
    bool m_refused = false;                    // the broker refused the last attempt (and that was logged)
    std::chrono::milliseconds m_refusedWait{}; // the pause the refusal's line told
    bool m_failing = false;                    // a publish found the connection gone; lost() is on its way
    bool m_inLibrary = false;                  // a connect runs on the look-up thread: the loop leaves m_mosq alone
    bool m_tcpUp = false;                      // the attempt's TCP connection stands (the CONNECT could go out)
    int m_version;                             // MQTT_PROTOCOL_V5 or MQTT_PROTOCOL_V311
    std::string m_versionWhy;                  // why that one, for the "connected" line
    std::string m_libraryError;                // the library's last error line (OpenSSL's reason)
    std::uint64_t m_publishErrors = 0;
    ::Backoff m_backoff{::Backoff::forFleet};
    std::function<void()> m_done;
    OnMessage m_onMessage;
    std::vector<std::string> m_filters;
    std::map<int, std::string> m_subscribing; // SUBSCRIBE message id -> its filter, until its SUBACK
    std::set<std::string> m_pendingFilters;   // sent on this connection, no SUBACK yet
    std::set<std::string> m_refusedFilters;   // refused on this connection; tried again after a back-off
    asio::steady_timer m_resubscribe;
    bool m_resubscribeArmed = false;
    ::Backoff m_subscribeBackoff{::Backoff::forFleet};
    std::string m_commandsTopic;          // beside the status topic: "on" or "off"
    bool m_commandsRefused = false;       // a refusal was said; "commands on" follows once all are taken
    std::map<std::string, Entry> m_store; // the bridge's own topics
    std::function<void()> m_onRepublish;
    std::function<void()> m_drained; // of whenDrained(), until the queue is empty
    // The connect calls, which look the broker's name up (getaddrinfo,
    // which blocks) and start the TCP and TLS connect. Declared last: it is
    // joined first, before anything it uses is gone.
    asio::thread_pool m_lookup{1};
};

} // namespace ZarvoBridge
