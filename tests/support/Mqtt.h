#pragma once
// Real MQTT parts for the bridge's tests: a Mosquitto broker of the test's
// own (its config file in a temporary folder, a free loopback port), and
// mosquitto_sub / mosquitto_pub as independent clients.

#include "support/Loopback.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

namespace Mqtt {

constexpr int waitMs = 10000;

inline bool writeFile(
    const QString& path, const QByteArray& text, QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(text);
    f.close();
    return f.setPermissions(permissions);
}

// Runs a program to its end; its exit code, or -1 when it did not finish.
inline int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr, int ms = waitMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
        if (output) *output = p.readAll(); // what it said until then
        return -1;
    }
    if (output) *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A Mosquitto broker on 127.0.0.1; `extra` is appended to its config (a
// listener's TLS settings, a password file, a bridge connection).
class Broker {
public:
    explicit Broker(const QString& dir, QString name = "broker")
        : m_dir(dir)
        , m_name(std::move(name))
    {
    }
    ~Broker() { kill(); }

    // `listener` replaces the plain listener line when given (its port is port()).
    bool start(const QByteArray& extra = {}, quint16 port = 0, const QByteArray& listenerExtra = {})
    {
        m_extra = extra;
        m_listenerExtra = listenerExtra;
        m_port = port;
        if (port) return restart();
        // Mosquitto cannot listen on a port 0 of its own ("listener 0" is a
        // Unix socket), so it takes one held here; should another program
        // have bound that one all the same, another.
        for (int tries = 0; tries < 5; ++tries) {
            m_port = freePort();
            if (restart()) return true;
            if (!log().contains("Address already in use")) return false;
        }
        return false;
    }

    // Starts it again on the same port, with nothing retained from before.
    bool restart()
    {
        // "user root": started as root, Mosquitto would otherwise become the
        // user mosquitto, who cannot read the test's private folder.
        const QByteArray conf
            = "user root\nper_listener_settings false\npersistence false\nlog_dest stderr\nlog_type all\n"
              "listener "
            + QByteArray::number(m_port) + " 127.0.0.1\n" + m_listenerExtra
            + (m_extra.contains("password_file") ? "" : "allow_anonymous true\n") + m_extra;
        const QString path = m_dir + "/" + m_name + ".conf";
        if (!writeFile(path, conf)) return false;
        m_process.setStandardErrorFile(m_dir + "/" + m_name + ".log", QIODevice::Append);
#ifdef MOSQUITTO_PATH
        m_process.start(MOSQUITTO_PATH, {"-c", path});
#else
        m_process.start("mosquitto", {"-c", path});
#endif
        if (!m_process.waitForStarted(waitMs)) return false;
        // Ready once it takes a connection.
        return QTest::qWaitFor(
                   [&] {
                       if (m_process.state() != QProcess::Running) return true;
                       QTcpSocket probe;
                       probe.connectToHost(QHostAddress::LocalHost, m_port);
                       return probe.waitForConnected(200);
                   },
                   waitMs)
            && m_process.state() == QProcess::Running;
    }

    void kill()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(waitMs);
    }

    QByteArray log() const
    {
        QFile f(m_dir + "/" + m_name + ".log");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    quint16 port() const
    {
        return m_port;
    }

private:
    QString m_dir, m_name;
    QByteArray m_extra, m_listenerExtra;
    quint16 m_port = 0;
    QProcess m_process;
};

// mosquitto_sub on a topic filter for as long as it lives: every message in
// order, with its retained flag.
class Subscriber {
public:
    Subscriber(quint16 port, const QString& filter, const QStringList& extra = {})
    {
        m_process.start("mosquitto_sub",
            QStringList{"-h", "127.0.0.1", "-p", QString::number(port), "-t", filter, "-F", "%r %t %p", "-V", "mqttv5"}
                + extra);
        m_process.waitForStarted(waitMs);
    }
    ~Subscriber()
    {
        m_process.kill();
        m_process.waitForFinished(waitMs);
    }

    struct Message {
        bool retained;
        QByteArray topic, payload;
    };

    const std::vector<Message>& messages()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(newline);
            m_buffer.remove(0, newline + 1);
            const qsizetype a = line.indexOf(' ');
            const qsizetype b = line.indexOf(' ', a + 1);
            if (a < 0) continue;
            Message m{line.left(a) == "1", b < 0 ? line.mid(a + 1) : line.mid(a + 1, b - a - 1),
                b < 0 ? QByteArray() : line.mid(b + 1)};
            m_last[m.topic] = m.payload;
            m_messages.push_back(std::move(m));
        }
        return m_messages;
    }

    // The latest payload on `topic`; null when none came.
    QByteArray value(const QByteArray& topic)
    {
        messages();
        const auto it = m_last.find(topic);
        return it == m_last.end() ? QByteArray() : it->second;
    }
    bool has(const QByteArray& topic)
    {
        messages();
        return m_last.count(topic) != 0;
    }

    bool waitFor(const QByteArray& topic, const QByteArray& payload, int ms = waitMs)
    {
        return QTest::qWaitFor([&] { return has(topic) && value(topic) == payload; }, ms);
    }

    int count(const QByteArray& topic)
    {
        int n = 0;
        for (const Message& m : messages()) n += m.topic == topic;
        return n;
    }

private:
    QProcess m_process;
    QByteArray m_buffer;
    std::vector<Message> m_messages;
    std::map<QByteArray, QByteArray> m_last;
};

inline bool publish(
    quint16 port, const QString& topic, const QByteArray& payload, bool retain = false, const QStringList& extra = {})
{
    QStringList arguments{
        "-h", "127.0.0.1", "-p", QString::number(port), "-t", topic, "-m", QString::fromUtf8(payload)};
    if (retain) arguments << "-r";
    return run("mosquitto_pub", arguments + extra) == 0;
}

} // namespace Mqtt
