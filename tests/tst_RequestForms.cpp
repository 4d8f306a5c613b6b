// The client's request lines against the simulated device's own table of the
// lines it answers. The two are written independently; this is where they
// must meet, byte for byte, for every request the client can send.

#include "zarvo/Protocol.h"
#include "RequestForms.h"

#include <QtTest>

#include <algorithm>

Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Action)

class tst_RequestForms : public QObject {
    Q_OBJECT

private slots:
    void clientLineIsInTable_data();
    void clientLineIsInTable();
};

void tst_RequestForms::clientLineIsInTable_data()
{
    QTest::addColumn<Request>("kind");
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("on");
    QTest::addColumn<Action>("action"); // what the device must do with the line

    QTest::newRow("output 0 on") << Request::SwitchOutput << 0 << true << Action::SwitchOn;
    QTest::newRow("output 0 off") << Request::SwitchOutput << 0 << false << Action::SwitchOff;
    QTest::newRow("output 1 on") << Request::SwitchOutput << 1 << true << Action::SwitchOn;
    QTest::newRow("output 1 off") << Request::SwitchOutput << 1 << false << Action::SwitchOff;
    QTest::newRow("read outputs") << Request::ReadOutputs << 0 << false << Action::ReadOutputs;
    QTest::newRow("read inputs") << Request::ReadInputs << 0 << false << Action::ReadInputs;
    QTest::newRow("read counter 0") << Request::ReadCounter << 0 << false << Action::ReadCounter;
    QTest::newRow("read counter 1") << Request::ReadCounter << 1 << false << Action::ReadCounter;
    QTest::newRow("read both counters") << Request::ReadBothCounters << 0 << false << Action::ReadBothCounters;
    QTest::newRow("clear counter 0") << Request::ClearCounter << 0 << false << Action::ClearCounter;
    QTest::newRow("clear counter 1") << Request::ClearCounter << 1 << false << Action::ClearCounter;
    QTest::newRow("clear both counters") << Request::ClearBothCounters << 0 << false << Action::ClearBothCounters;
}

void tst_RequestForms::clientLineIsInTable()
{
    QFETCH(Request, kind);
    QFETCH(int, channel);
    QFETCH(bool, on);
    QFETCH(Action, action);

    // Exactly one entry of the table does this; the twelve rows above use
    // each entry once, so together they also show the table has no extra line.
    const auto matches = [&](const RequestForm& form) { return form.action == action && form.channel == channel; };
    QCOMPARE(std::count_if(requestForms.begin(), requestForms.end(), matches), 1);
    const RequestForm& form = *std::find_if(requestForms.begin(), requestForms.end(), matches);

    // Passwords go in verbatim: the request's own separators, blanks at
    // either end (no trimming) and bytes above 127 (no encoding).
    for (const std::string password : {"", "secret", "a&State=ON&b", "?PW=&=", " a b ", "\xc3\xa9\xff"}) {
        const std::string expected = std::string(form.prefix) + password + std::string(form.suffix);
        QCOMPARE(requestLine(kind, password, channel, on), expected);
    }
}

QTEST_GUILESS_MAIN(tst_RequestForms)
#include "tst_RequestForms.moc"
