/*
 * Checks the row of retry pauses that a Backoff gives for a policy (start, factor, cap, jitter)
 * and a seed. The table-driven test sets the jitter to 0, so that pauses can be compared exactly;
 * the other two let it vary and check its range, its spread and its dependence on the seed. A
 * Backoff keeps its place in the row: a further next() goes on from there, and reset() goes back
 * to the start.
 */
#include "zarvo/Backoff.h"

#include <QtTest>

// The pauses of a policy, in ms, as a list.
static QList<qint64> pauses(Backoff& backoff, int n)
{
    QList<qint64> out;
    for (int i = 0; i < n; ++i) out << backoff.next().count();
    return out;
}

class tst_Backoff : public QObject {
    Q_OBJECT
private slots:
    void withoutJitter_data();
    void withoutJitter();
    void jitterStaysWithinItsPart();
    void sameSeedSamePauses();
};

void tst_Backoff::withoutJitter_data()
{
    using std::chrono::milliseconds;
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("factor");
    QTest::addColumn<double>("cap");
    QTest::addColumn<QList<qint64>>("expected");
    const Backoff::Policy s = Backoff::forScripts;
    QTest::newRow("zarvo-ctl") << double(s.start.count()) << s.factor << double(s.cap.count())
                               << QList<qint64>{500, 1000, 2000, 4000, 8000, 10000, 10000, 10000};
    // The growth is kept unrounded: 337.5 shows as 338, yet the next pause is 506 (from 506.25),
    // where 338 * 1.5 would give 507.
    QTest::newRow("growing by half") << 100.0 << 1.5 << 1000.0
                                     << QList<qint64>{100, 150, 225, 338, 506, 759, 1000, 1000};
    QTest::newRow("no growth") << 250.0 << 1.0 << 250.0 << QList<qint64>{250, 250, 250, 250, 250, 250, 250, 250};
    QTest::newRow("start above the cap") << 5000.0 << 2.0 << 3000.0
                                         << QList<qint64>{3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000};
}

void tst_Backoff::withoutJitter()
{
    QFETCH(double, start);
    QFETCH(double, factor);
    QFETCH(double, cap);
    QFETCH(QList<qint64>, expected);
    using std::chrono::milliseconds;
    Backoff backoff({milliseconds(qint64(start)), factor, milliseconds(qint64(cap)), 0.0}, 1);
    QCOMPARE(pauses(backoff, 8), expected);
    // Far past the cap, nothing overflows.
    for (int i = 0; i < 2000; ++i) backoff.next();
    QCOMPARE(backoff.next().count(), qint64(cap));
    backoff.reset();
    QCOMPARE(backoff.failures(), 0);
    // The cap holds for the first pause too: start 5000 with cap 3000 gives 3000.
    QCOMPARE(backoff.next().count(), qint64(std::min(start, cap)));
}

// The bridge's policy: each pause within the upper half of its step, and
// spread, not all alike.
void tst_Backoff::jitterStaysWithinItsPart()
{
    // Doubling from 500 would give 32000 at the seventh step, which the cap cuts to 30000.
    const qint64 steps[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    QSet<qint64> seen;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        Backoff backoff(Backoff::forFleet, seed);
        for (qint64 step : steps) {
            const qint64 pause = backoff.next().count();
            QVERIFY2(pause > step / 2 && pause <= step, qPrintable(QString("%1 of %2").arg(pause).arg(step)));
            if (step == 30000) seen << pause;
        }
    }
    // 200 seeds with 3 capped steps each make 600 draws, of which some may coincide.
    QVERIFY2(seen.size() > 300, qPrintable(QString::number(seen.size())));
}

void tst_Backoff::sameSeedSamePauses()
{
    Backoff a(Backoff::forFleet, 42), b(Backoff::forFleet, 42), c(Backoff::forFleet, 43);
    const QList<qint64> first = pauses(a, 10);
    QCOMPARE(pauses(b, 10), first);
    QVERIFY(pauses(c, 10) != first);
}

QTEST_APPLESS_MAIN(tst_Backoff)
#include "tst_Backoff.moc"
