#include "zarvo/Log.h"

#include <QtTest>

class tst_Log : public QObject {
    Q_OBJECT
private slots:
    void masking_data();
    void masking();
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

QTEST_APPLESS_MAIN(tst_Log)
#include "tst_Log.moc"
