#pragma once
// The readiness of every socket of the process through one epoll descriptor,
// which the Qt event loop watches with a single QSocketNotifier.
//
// Not a QSocketNotifier per socket: Qt 6.4's event dispatchers (glib's and
// the plain UNIX one) poll every registered descriptor on every pass of the
// loop and unregister a notifier by a linear search, so a process with
// 10,000 devices (a listener and a client each) spent nearly all its time
// walking the list (2,500 devices polled once a second saturated a core).
// epoll reports only the sockets that are ready, so a pass costs what its
// ready sockets cost. Timers, the console and posted events stay Qt's.
//
// Level-triggered: a socket that is not read to the end stays ready and is
// reported again in a later pass, after the sockets that were ready before
// it (the kernel queues them round the ready list). With a bounded read per
// report, that is what keeps one busy connection from holding up the rest.

#include <QObject>
#include <QSocketNotifier>

#include <cstdint>
#include <vector>

class SocketPoll : public QObject {
    Q_OBJECT
public:
    // What a socket is told. A watcher that goes away tells the poll first
    // (forget()), and is deleted later than the pass it may be reported in
    // (deleteLater), so a report already fetched for it finds it closed.
    class Watcher {
    public:
        virtual void ready(std::uint32_t events) = 0; // EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP
        // Called once after the pass in which it asked for it (afterPass()).
        virtual void passEnded() { }

    protected:
        ~Watcher() = default;
    };

    explicit SocketPoll(QObject* parent);
    ~SocketPoll() override;

    // False, with errno set, when the kernel refuses.
    bool watch(int fd, Watcher* watcher, std::uint32_t events);
    void change(int fd, Watcher* watcher, std::uint32_t events);
    void forget(int fd, Watcher* watcher);

    // `watcher` is told passEnded() once the current pass is over, or soon
    // when no pass runs (a timer's write, say): what a pass writes then
    // leaves together.
    void afterPass(Watcher* watcher);

private:
    void runPass();
    void endPass();

    int m_fd;
    QSocketNotifier m_notifier;
    std::vector<Watcher*> m_afterPass; // to be told at the end of this pass
    std::vector<Watcher*> m_due;       // being told now; a forgotten one is null
    bool m_inPass = false;
    bool m_endQueued = false;
};
