#pragma once
// Commands on standard input, so that a person or a test can make things
// happen on the device. Works when stdin is a terminal, a pipe or a file; at
// its end the commands stop and the device goes on serving.

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

class DeviceServer;
class DeviceState;

class Console : public QObject {
    Q_OBJECT
public:
    Console(DeviceState& state, const DeviceServer& server, QObject* parent);

    // The commands, one a line, as both the "help" command and --help show them.
    static const char* const commands;

    static void printHelp();

signals:
    void quitRequested();

private:
    void onReadable();
    void run(const QByteArray& line);
    void complainTooLong();
    void printState() const;
    void printStats() const;

    DeviceState& m_state;
    const DeviceServer& m_server;
    QSocketNotifier m_notifier;
    QByteArray m_pending;      // the start of a line still without its newline
    bool m_discarding = false; // inside a line that was too long
};
