#pragma once
// An Aedes broker (npm) for the bridge's tests: a broker that speaks only
// MQTT 3.1.1, can refuse a subscription, and can share its state with a
// second instance through Redis. support/aedes-broker.js runs it; the
// packages are installed with npm into the build tree the first time a
// test needs them (one test at a time, under a lock). Needs AEDES_SCRIPT
// and AEDES_DIR (tests/CMakeLists.txt).

#include "support/Loopback.h"
#include "support/Mqtt.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Aedes {

// 0.51 runs on Debian 12's Node.js 18 as on 20 (1.x needs 20).
inline const QStringList packages{"aedes@0.51.3", "mqemitter-redis@6.1.0", "aedes-persistence-redis@10.0.0"};

// npm's reason: its "npm error code ..." line (ENOTFOUND, ECONNREFUSED, a
// certificate it does not trust), else its last line.
inline QByteArray npmError(const QByteArray& output)
{
    QByteArray last;
    for (const QByteArray& line : output.split('\n')) {
        const QByteArray l = line.trimmed();
        if (l.startsWith("npm error code ") || l.startsWith("npm ERR! code ")) return l;
        if (!l.isEmpty()) last = l;
    }
    return last.left(200);
}

// Installs the packages once; false with the reason (for QSKIP) when there
// is no node or npm, or npm cannot reach its registry.
inline bool installed(QByteArray* why)
{
    const QString node = QStandardPaths::findExecutable("node");
    const QString npm = QStandardPaths::findExecutable("npm");
    if (node.isEmpty() || npm.isEmpty()) {
        *why = "needs nodejs and npm (scripts/install-deps.sh all)";
        return false;
    }
    QDir().mkpath(AEDES_DIR);
    const QString done = QString(AEDES_DIR) + "/installed";
    const int lock
        = ::open((QString(AEDES_DIR) + "/.lock").toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        *why = "cannot lock " AEDES_DIR;
        if (lock >= 0) ::close(lock);
        return false;
    }
    QFile mark(done);
    bool ok = mark.open(QIODevice::ReadOnly) && mark.readAll() == packages.join(' ').toUtf8();
    // A failure of the last 10 minutes is not tried again by every test
    // of the run: its reason is told at once.
    const QString failed = QString(AEDES_DIR) + "/failed";
    const QFileInfo failure(failed);
    if (!ok && failure.exists() && failure.lastModified().secsTo(QDateTime::currentDateTime()) < 600) {
        QFile f(failed);
        *why = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("npm failed");
        ::flock(lock, LOCK_UN);
        ::close(lock);
        return false;
    }
    if (!ok) {
        QByteArray output;
        // Bounded: two tries of 20 s per request, three minutes in all.
        const int rc = Mqtt::run(npm,
            QStringList{"install", "--no-audit", "--no-fund", "--fetch-retries=1", "--fetch-timeout=20000", "--prefix",
                AEDES_DIR}
                + packages,
            &output, 180000);
        ok = rc == 0 && QFile::exists(QString(AEDES_DIR) + "/node_modules/aedes/package.json");
        if (ok) {
            Mqtt::writeFile(done, packages.join(' ').toUtf8());
            QFile::remove(failed);
        } else {
            *why = "npm cannot install " + packages.join(' ').toUtf8()
                + " (its registry out of reach?): " + npmError(output);
            Mqtt::writeFile(failed, *why);
        }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return ok;
}

// One Aedes on 127.0.0.1; its output (connections, refusals, publishes) in a file.
class Broker {
public:
    explicit Broker(const QString& dir, QString name = "aedes")
        : m_dir(dir)
        , m_name(std::move(name))
    {
    }
    ~Broker() { kill(); }

    bool start(const QStringList& options = {}, quint16 port = 0)
    {
        m_options = options;
        m_port = port ? port : freePort();
        return restart();
    }

    bool restart()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NODE_PATH", QString(AEDES_DIR) + "/node_modules");
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(logPath(), QIODevice::Append);
        m_process.start(
            QStandardPaths::findExecutable("node"), QStringList{AEDES_SCRIPT, QString::number(m_port)} + m_options);
        if (!m_process.waitForStarted(Mqtt::waitMs)) return false;
        return QTest::qWaitFor(
                   [&] {
                       if (m_process.state() != QProcess::Running) return true;
                       QTcpSocket probe;
                       probe.connectToHost(QHostAddress::LocalHost, m_port);
                       return probe.waitForConnected(200);
                   },
                   Mqtt::waitMs)
            && m_process.state() == QProcess::Running;
    }

    void kill()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(Mqtt::waitMs);
    }

    QString logPath() const { return m_dir + "/" + m_name + ".log"; }
    QByteArray log() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool waitForLog(const QByteArray& text, int ms = Mqtt::waitMs)
    {
        return QTest::qWaitFor([&] { return log().contains(text); }, ms);
    }
    quint16 port() const { return m_port; }

private:
    QString m_dir, m_name;
    QStringList m_options;
    quint16 m_port = 0;
    QProcess m_process;
};

} // namespace Aedes
