#include "zarvo/Log.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

// What a log wrote into a pipe, line by line.
class Pipe {
public:
    Pipe()
    {
        if (::pipe2(m_fds, O_NONBLOCK | O_CLOEXEC) != 0) m_fds[0] = m_fds[1] = -1;
    }
    ~Pipe()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int in() const { return m_fds[1]; }
    QStringList lines()
    {
        QByteArray all;
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
        QStringList out = QString::fromUtf8(all).split('\n');
        if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
        return out;
    }

private:
    int m_fds[2];
};

class tst_Log : public QObject {
    Q_OBJECT
private slots:
    void masking_data();
    void masking();
    void lineFormat();
    void rateLimit_data();
    void rateLimit();
};

// Each quote of a row goes through one mask, in turn, as one connection's
// replies do; password "s3cret-pw".
void tst_Log::masking_data()
{
    QTest::addColumn<QByteArrayList>("quotes");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("the whole password") << QByteArrayList{"GET /output?PW=s3cret-pw&"}
                                        << QStringList{"GET /output?PW=***&"};
    QTest::newRow("four bytes of it") << QByteArrayList{"input;cret\n"} << QStringList{"input;***\\x0a"};
    QTest::newRow("three bytes are not masked") << QByteArrayList{"ret;s3c"} << QStringList{"ret;s3c"};
    QTest::newRow("split over two replies, 3 and 6")
        << QByteArrayList{"PW=s3c", "ret-pw&"} << QStringList{"PW=s3c", "***&"};
    QTest::newRow("split over two replies, 3 and 3")
        << QByteArrayList{"PW=s3c", "ret&"} << QStringList{"PW=s3c", "***&"};
    QTest::newRow("split over two replies, 7 and 2")
        << QByteArrayList{"PW=s3cret-", "pw&"} << QStringList{"PW=***", "***&"};
    QTest::newRow("split over two replies, 5 and 4")
        << QByteArrayList{"PW=s3cre", "t-pw&"} << QStringList{"PW=***", "***&"};
    QTest::newRow("split over three replies, 2, 2 and 5")
        << QByteArrayList{"s3", "cr", "et-pw"} << QStringList{"s3", "***", "***"};
    QTest::newRow("a run ended in the last reply stays there")
        << QByteArrayList{"s3cret-pw", "-pw"} << QStringList{"***", "-pw"};
    QTest::newRow("twice, with bytes between") << QByteArrayList{"cretXs3cr"} << QStringList{"***X***"};
    QTest::newRow("unprintable bytes escaped after masking")
        << QByteArrayList{QByteArray("\x1b[2Js3cret\0", 11)} << QStringList{"\\x1b[2J***\\x00"};
    QTest::newRow("cut after 80, the length told")
        << QByteArrayList{QByteArray(100, 'a')} << QStringList{QString(80, 'a') + "\u2026 (100 bytes)"};
    QTest::newRow("a run beyond the cut, ended in the next") << QByteArrayList{
        QByteArray(78, 'a') + "s3cre", "t-pw"} << QStringList{QString(78, 'a') + "s3\u2026 (83 bytes)", "***"};
}

void tst_Log::masking()
{
    QFETCH(QByteArrayList, quotes);
    PasswordMask mask("s3cret-pw");
    QStringList shown;
    for (const QByteArray& q : quotes) shown << QString::fromStdString(mask.quote(q.toStdString()));
    QTEST(shown, "shown");
}

void tst_Log::lineFormat()
{
    Pipe pipe;
    Log named("zarvo-bridge", pipe.in());
    named.line("started: 2 device(s)");
    Log bare("", pipe.in());
    bare.line("listening on 127.0.0.1:8080");
    PasswordMask mask("pw12");
    named.line("device d1 (127.0.0.1:80): unreadable reply '" + mask.quote("output;pw12\r") + "'");
    QCOMPARE(pipe.lines(),
        (QStringList{"zarvo-bridge: started: 2 device(s)", "listening on 127.0.0.1:8080",
            "zarvo-bridge: device d1 (127.0.0.1:80): unreadable reply 'output;***\\x0d'"}));
}

// A script: "KEY text" is a line with that key ("-" for none), "+N" lets N
// seconds pass and runs flush() if deadline() has come, as a program's
// timer would.
void tst_Log::rateLimit_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("written");
    QTest::newRow("one line, at once") << QStringList{"d1 offline: refused"} << QStringList{"t0 offline: refused"};
    QTest::newRow("a burst: the first, then the last with the rest counted") << QStringList{"d1 a", "+1", "d1 b", "+1",
        "d1 c", "+1", "d1 d", "+10"} << QStringList{"t0 a", "t10 d \u2026 and 2 more like it"};
    QTest::newRow("one held back is written as it is")
        << QStringList{"d1 a", "+5", "d1 b", "+10"} << QStringList{"t0 a", "t10 b"};
    QTest::newRow("a burst that goes on: one line in each period")
        << QStringList{"d1 a", "+4", "d1 b", "+4", "d1 c", "+4", "d1 d", "+4", "d1 e", "+4", "d1 f", "+4", "d1 g"}
        << QStringList{"t0 a", "t10 c \u2026 and 1 more like it", "t20 e \u2026 and 1 more like it"};
    QTest::newRow("quiet for a period: afresh")
        << QStringList{"d1 a", "+10", "d1 b", "+20", "d1 c"} << QStringList{"t0 a", "t10 b", "t30 c"};
    QTest::newRow("keys apart") << QStringList{"d1 offline", "d2 offline", "d1 offline", "-started", "-started"}
                                << QStringList{"t0 offline", "t0 offline", "t0 started", "t0 started"};
    QTest::newRow("a held line told by the next one after the period, without flush")
        << QStringList{"d1 a", "d1 b", "d1 c", "=11", "d1 d"} << QStringList{"t0 a", "t11 c \u2026 and 1 more like it"};
}

void tst_Log::rateLimit()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, written);
    Pipe pipe;
    Log::Clock::time_point now{};
    const Log::Clock::time_point t0 = now;
    Log log("", pipe.in(), [&] { return now; });
    QStringList got;
    const auto collect = [&] {
        const qint64 at = std::chrono::duration_cast<std::chrono::seconds>(now - t0).count();
        for (const QString& l : pipe.lines()) got << QString("t%1 %2").arg(at).arg(l);
    };
    for (const QString& step : steps) {
        if (step.startsWith('+') || step.startsWith('=')) {
            // "+N": the program's timer wakes at each deadline on the way; "=N": nobody wakes it.
            const auto until = now + std::chrono::seconds(step.mid(1).toInt());
            for (int wakes = 0; step.startsWith('+') && wakes < 100 && log.deadline() && *log.deadline() <= until;
                 ++wakes) {
                now = *log.deadline();
                log.flush();
                collect();
            }
            now = until;
        } else if (step.startsWith('-')) {
            log.line(step.mid(1).toStdString());
        } else {
            const qsizetype space = step.indexOf(' ');
            log.line(step.left(space).toStdString(), step.mid(space + 1).toStdString());
        }
        collect();
    }
    QCOMPARE(got, written);
}

QTEST_APPLESS_MAIN(tst_Log)
#include "tst_Log.moc"
