#pragma once
// zarvo-bridge as its tests run it: a separate process, its config written
// by the test, its log (stderr) in a file; and the config's sections. Needs
// BRIDGE_PATH, the built program (tests/CMakeLists.txt).

#include "support/Mqtt.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>

// The bridge as a separate process, its config written by the test, its log
// (stderr) in a file.
class BridgeProcess {
public:
    BridgeProcess(const QString& dir, QString name = "bridge")
        : m_dir(dir)
        , m_name(std::move(name))
    {
    }
    ~BridgeProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(Mqtt::waitMs);
        }
    }

    QString configPath() const { return m_dir + "/" + m_name + ".toml"; }
    bool writeConfig(const QByteArray& toml) { return Mqtt::writeFile(configPath(), toml); }

    bool start(const QByteArray& toml)
    {
        if (!writeConfig(toml)) return false;
        m_process.setStandardErrorFile(logPath());
        m_process.setStandardOutputFile(m_dir + "/" + m_name + ".out");
        m_process.start(BRIDGE_PATH, {"--config", configPath()});
        return m_process.waitForStarted(Mqtt::waitMs);
    }

    QString logPath() const { return m_dir + "/" + m_name + ".log"; }
    QByteArray log() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool waitForLog(const QByteArray& text, int times = 1, int ms = Mqtt::waitMs)
    {
        return QTest::qWaitFor([&] { return log().count(text) >= times; }, ms);
    }

    qint64 pid() const { return m_process.processId(); }
    void signal(int number) { ::kill(static_cast<pid_t>(m_process.processId()), number); }
    QProcess& process() { return m_process; }

    // SIGTERM, and the exit that must follow: 0, within the bound.
    bool terminate(QByteArray* why)
    {
        signal(SIGTERM);
        if (!m_process.waitForFinished(Mqtt::waitMs)) {
            *why = "did not end after SIGTERM";
            return false;
        }
        if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0) {
            *why = "ended with " + QByteArray::number(m_process.exitCode()) + ": " + log();
            return false;
        }
        return true;
    }

private:
    QString m_dir, m_name;
    QProcess m_process;
};

inline QByteArray brokerSection(quint16 port, const QByteArray& clientId = "test-bridge", const QByteArray& extra = {})
{
    return "[broker]\nhost = \"127.0.0.1\"\nport = " + QByteArray::number(port) + "\nclient_id = \"" + clientId
        + "\"\nkeepalive_s = 5\n" + extra;
}

inline QByteArray deviceSection(
    const QByteArray& id, quint16 port, const QByteArray& passwordFile = {}, int intervalMs = 200)
{
    QByteArray s = "\n[[device]]\nid = \"" + id + "\"\nname = \"Device " + id + "\"\nhost = \"127.0.0.1\"\nport = "
        + QByteArray::number(port) + "\ninterval_ms = " + QByteArray::number(intervalMs) + "\n";
    if (!passwordFile.isEmpty()) s += "password_file = \"" + passwordFile + "\"\n";
    return s;
}
