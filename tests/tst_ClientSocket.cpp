// The client socket on its own, where the window's handlers would hide what
// the socket itself promises.

#include "platform/ClientSocket.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/socket.h>

class tst_ClientSocket : public QObject {
    Q_OBJECT
private slots:
    void sendingToAGonePeerRaisesNoSignal();
};

void tst_ClientSocket::sendingToAGonePeerRaisesNoSignal()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    ClientSocket socket;
    socket.setHost("127.0.0.1");
    socket.setPort(server.serverPort());
    QList<int> errors;
    // A handler that marks each failure handled but keeps the socket open,
    // so that later sends go to a connection the peer has reset.
    connect(&socket, &ClientSocket::error, this, [&](ClientSocket::ErrorKind kind, int& code) {
        QCOMPARE(kind, ClientSocket::ErrorKind::Send);
        errors << code;
        code = 0;
    });
    socket.setActive(true);
    QTRY_VERIFY(socket.active());
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket* peer = server.nextPendingConnection();
    const linger hard{1, 0};
    ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    peer->abort();

    // Without MSG_NOSIGNAL the sends after the reset would raise SIGPIPE and
    // end this process.
    for (int i = 0; i < 3; ++i) socket.sendText("GET /output?PW=&");
    QVERIFY(errors.size() >= 2);
    QCOMPARE(errors.first(), ECONNRESET);
    QCOMPARE(errors.last(), EPIPE);
    QVERIFY(socket.active()); // the handler chose not to close
}

QTEST_MAIN(tst_ClientSocket)
#include "tst_ClientSocket.moc"
