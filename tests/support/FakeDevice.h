#pragma once
// A device that plays a script, on a real listening socket on 127.0.0.1, in
// the manner of kimap's fake server:
//
//   C: GET /output?PW=&     the client must send these bytes next
//   S: output;3\0           the device writes these
//   W: 150                  the device waits 150 ms (the event loop runs)
//   X                       the device closes the connection
//   P                       play() returns here; the next play() goes on
//
// Bytes take \0, \n, \r, \\ and \xHH. Each connection plays the script
// from its start. What the client sent that the script did not expect is
// kept in mismatch(); a test checks it is empty.

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace Fake {

inline QByteArray unescaped(QByteArrayView text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == '0')
            out += '\0';
        else if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(text.sliced(i + 1, 2).toByteArray().toInt(nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

} // namespace Fake

class FakeDevice {
public:
    explicit FakeDevice(QByteArrayList script)
        : m_script(std::move(script))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_server.serverPort(); }

    // Accepts a connection (the first time) and plays the script on it up
    // to the next P or its end; false when no client came or a step could
    // not be done within `ms`.
    bool play(int ms = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        const auto left = [&] { return int(std::max<qint64>(1, ms - clock.elapsed())); };
        if (!m_peer) {
            if (!QTest::qWaitFor([&] { return m_server.hasPendingConnections(); }, left())) return false;
            m_peer = m_server.nextPendingConnection();
            m_peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        }
        while (m_step < m_script.size()) {
            const QByteArray& line = m_script[m_step++];
            if (line == "P") return true;
            const QByteArray bytes = Fake::unescaped(QByteArrayView(line).sliced(std::min<qsizetype>(3, line.size())));
            if (line.startsWith("C: ")) {
                if (!QTest::qWaitFor([&] { return (m_got += m_peer->readAll()).size() >= bytes.size(); }, left()))
                    return false;
                if (!m_got.startsWith(bytes)) {
                    m_mismatch += "expected '" + bytes + "', got '" + m_got + "'";
                    return false;
                }
                m_got.remove(0, bytes.size());
            } else if (line.startsWith("S: ")) {
                // The event loop runs meanwhile: the window reads what it can.
                m_peer->write(bytes);
                if (!QTest::qWaitFor([&] { return m_peer->bytesToWrite() == 0; }, left())) return false;
            } else if (line.startsWith("W: ")) {
                QTest::qWait(bytes.toInt());
            } else if (line == "X") {
                m_peer->disconnectFromHost();
            }
        }
        return true;
    }

    // What the client sent beyond the script so far.
    QByteArray rest()
    {
        if (m_peer) m_got += m_peer->readAll();
        return m_got;
    }
    const QByteArray& mismatch() const { return m_mismatch; }
    QTcpSocket* peer() { return m_peer; }

    // The three reads the window sends on connect, with this password.
    static QByteArrayList connectReads(const QByteArray& password = {})
    {
        return {"C: GET /output?PW=" + password + "&", "C: GET /input?PW=" + password + "&",
            "C: GET /counter?PW=" + password + "&"};
    }

private:
    QTcpServer m_server;
    QByteArrayList m_script;
    qsizetype m_step = 0;
    QTcpSocket* m_peer = nullptr;
    QByteArray m_got;
    QByteArray m_mismatch;
};
