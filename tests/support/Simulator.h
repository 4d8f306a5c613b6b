#pragma once
// The simulated device as a separate process: started on a free port of
// 127.0.0.1, its stdout collected, its stdin used for commands.

#include <QFile>
#include <QProcess>
#include <QtTest>

// The device quits through stdin with a clean exit and printed no password
// (Simulator::finish()); otherwise the test fails, saying why.
#define SIM_FINISHES(sim)                                                                                              \
    do {                                                                                                               \
        QByteArray why_;                                                                                               \
        QVERIFY2((sim).finish(&why_), why_.constData());                                                               \
    } while (false)

// The value of "name=V" in a stats or state line, -1 when it is missing.
inline qint64 field(const QByteArray& line, const QByteArray& name)
{
    for (const QByteArray& word : line.split(' ')) {
        if (word.startsWith(name + '=')) return word.mid(name.size() + 1).toLongLong();
    }
    return -1;
}

// The simulator process: started on a free port, its stdout collected, its
// stdin used for commands.
class Simulator {
public:
    // How long a test waits for the device to start, answer or end.
    static constexpr int waitMs = 5000;

    explicit Simulator(QByteArray password = {})
        : m_password(std::move(password))
    {
    }
    ~Simulator()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(Simulator::waitMs);
        }
    }

    // The log goes to this file instead of a pipe, so that a test that keeps
    // the event loop from running (or a log faster than the test reads it)
    // never holds the device up on its stdout. Call before start().
    void logToFile(const QString& path)
    {
        m_logPath = path;
        m_process.setStandardOutputFile(path);
    }

    // `wrapper` runs the device, e.g. {"prlimit", "--nofile=256"}; it must
    // exec it, so that the process id is the device's.
    bool start(const QStringList& flags = {}, const QStringList& wrapper = {})
    {
        // A free port, unless the caller names one: the device takes each flag once.
        QStringList arguments;
        if (!flags.contains("--port"))
            arguments << "--port"
                      << "0";
        if (!m_password.isEmpty()) arguments << "--password" << QString::fromUtf8(m_password);
        if (wrapper.isEmpty())
            m_process.start(SIM_PATH, arguments + flags);
        else
            m_process.start(wrapper.first(), wrapper.mid(1) + QStringList{SIM_PATH} + arguments + flags);
        if (!m_process.waitForStarted(Simulator::waitMs) || !waitFor("\n")) return false;
        const QByteArray first = m_out.left(m_out.indexOf('\n'));
        const QByteArray head = "listening on 127.0.0.1:";
        if (!first.startsWith(head)) return false;
        bool ok = false;
        m_port = first.mid(head.size()).toUShort(&ok);
        return ok && m_port != 0;
    }

    quint16 port() const { return m_port; }

    const QByteArray& output()
    {
        if (m_logPath.isEmpty()) {
            m_out += m_process.readAllStandardOutput();
        } else if (QFile log(m_logPath); log.open(QIODevice::ReadOnly) && log.seek(m_out.size())) {
            m_out += log.readAll();
        }
        return m_out;
    }

    bool waitFor(const QByteArray& text, qsizetype times = 1)
    {
        return QTest::qWaitFor([&] { return output().count(text) >= times; }, Simulator::waitMs);
    }

    bool waitForLine(const QByteArray& line) { return waitFor('\n' + line + '\n'); }

    void command(const QByteArray& line) { m_process.write(line + '\n'); }

    // Sends a command and returns the new line of its answer that starts with
    // `answer` (empty when none came).
    QByteArray ask(const QByteArray& commandLine, const QByteArray& answer)
    {
        const QByteArray mark = '\n' + answer;
        const qsizetype before = output().count(mark);
        command(commandLine);
        const bool came = QTest::qWaitFor(
            [&] {
                const QByteArray& out = output();
                return out.count(mark) > before && out.indexOf('\n', out.lastIndexOf(mark) + 1) >= 0;
            },
            Simulator::waitMs);
        if (!came) return {};
        const qsizetype from = m_out.lastIndexOf(mark) + 1;
        return m_out.mid(from, m_out.indexOf('\n', from) - from);
    }

    QByteArray stats() { return ask("stats", "stats: "); }
    QByteArray state() { return ask("status", "state: "); }

    // Waits until the device has read `total` bytes from its clients, so that
    // the next write reaches it as a separate read.
    bool waitForBytesIn(qint64 total)
    {
        for (int round = 0; round < 200; ++round) {
            const qint64 seen = field(stats(), "bytes-in");
            if (seen < 0 || seen >= total) return seen == total;
        }
        return false;
    }

    // Quits through stdin and checks the end: a clean exit (a sanitizer
    // report would change the exit code) and no trace of the password.
    bool finish(QByteArray* why)
    {
        command("quit");
        if (!m_process.waitForFinished(Simulator::waitMs)) {
            *why = "did not quit";
            return false;
        }
        output();
        if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0) {
            *why = "exit code " + QByteArray::number(m_process.exitCode()) + ": " + m_process.readAllStandardError();
            return false;
        }
        if (!m_password.isEmpty() && m_out.contains(m_password)) {
            *why = "the password was printed";
            return false;
        }
        return true;
    }

    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_password;
    QString m_logPath;
    quint16 m_port = 0;
};

// One simulator process serving N devices, each on a free port of its own,
// its log kept as it comes. `extra` goes to its command line (a fleet of
// thousands takes "--log-requests off").
class SimFleet {
public:
    ~SimFleet()
    {
        m_process.kill();
        m_process.waitForFinished(Simulator::waitMs);
    }
    bool start(int n, const QStringList& extra = {})
    {
        m_process.start(SIM_PATH, QStringList{"--devices", QString::number(n), "--port", "0"} + extra);
        if (!m_process.waitForStarted(Simulator::waitMs)) return false;
        if (!QTest::qWaitFor(
                [&] { return log().count('\n') >= n || m_process.state() != QProcess::Running; }, Simulator::waitMs))
            return false;
        const QList<QByteArray> lines = m_log.split('\n');
        for (int k = 0; k < n; ++k) {
            if (k >= lines.size() || !lines[k].startsWith("listening on 127.0.0.1:")) return false;
            m_ports << quint16(lines[k].mid(lines[k].lastIndexOf(':') + 1).toUInt());
        }
        // Read as it comes, so that it never waits on a full pipe.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { log(); });
        return true;
    }
    quint16 port(int k) const { return m_ports.value(k); }
    int size() const { return int(m_ports.size()); }
    // Commands for its devices ("device K" first), as to one simulator.
    void command(const QByteArray& lines) { m_process.write(lines); }
    const QByteArray& log()
    {
        m_log += m_process.readAllStandardOutput();
        return m_log;
    }

private:
    QProcess m_process;
    QList<quint16> m_ports;
    QByteArray m_log;
};
