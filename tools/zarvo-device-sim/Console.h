#pragma once
// Commands on standard input, so that a person or a test can make things
// happen on the device. Works when stdin is a terminal, a pipe or a file; at
// its end the commands stop and the device goes on serving.

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <vector>

class DeviceServer;
class DeviceState;

class Console : public QObject {
    Q_OBJECT
public:
    // The devices this process serves; commands go to one of them at a time.
    struct Device {
        DeviceState* state;
        const DeviceServer* server;
    };
    Console(std::vector<Device> devices, QObject* parent);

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

    DeviceState& state() const { return *m_devices[m_current].state; }
    const DeviceServer& server() const { return *m_devices[m_current].server; }

    std::vector<Device> m_devices;
    std::size_t m_current = 0;
    QSocketNotifier m_notifier;
    QByteArray m_pending;      // the start of a line still without its newline
    bool m_discarding = false; // inside a line that was too long
};
