#include "zarvo/Escape.h"
#include "zarvo/Protocol.h"
#include "zarvo/ReplyReader.h"

#include <QtTest>

// Untouched fields are an invalid QVariant; ticks are bools, counter texts QByteArrays.
static QVariant tick(const std::optional<bool>& b)
{
    return b ? QVariant(*b) : QVariant();
}
static QVariant text(const std::optional<std::string>& s)
{
    return s ? QVariant(QByteArray::fromStdString(*s)) : QVariant();
}

class tst_Protocol : public QObject {
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
    void kinds_data();
    void kinds();
    void reading_data();
    void reading();
    void quietIsCountedFromTheLastRead();
    void escapedDeviceBytes_data();
    void escapedDeviceBytes();
};

void tst_Protocol::replies_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QVariant>("out0");
    QTest::addColumn<QVariant>("out1");
    QTest::addColumn<QVariant>("in0");
    QTest::addColumn<QVariant>("in1");
    QTest::addColumn<QVariant>("c0");
    QTest::addColumn<QVariant>("c1");
    QTest::addColumn<QByteArray>("failure");
    const QVariant _;
    const QVariant T(true), F(false);
    auto t = [](const char* s) { return QVariant(QByteArray(s)); };
    auto bytes = [](const char* s, int n) { return QByteArray(s, n); };

    QTest::newRow("empty") << QByteArray() << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output 0") << QByteArray("o;0\0", 4) << F << F << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output 1") << QByteArray("o;1\n") << T << F << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output 2") << QByteArray("output;2x") << F << T << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output 3") << bytes("o;3\0", 4) << T << T << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output 5 ignores high bits") << bytes("o;5\0", 4) << T << F << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output hex -1") << bytes("o;$FFFFFFFF\0", 12) << T << T << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output -2 by its bits") << bytes("o;-2\0", 5) << F << T << _ << _ << _ << _ << QByteArray();
    QTest::newRow("input 2") << bytes("input;2\0", 8) << _ << _ << F << T << _ << _ << QByteArray();
    QTest::newRow("only o") << QByteArray("o") << _ << _ << _ << _ << _ << _
                            << QByteArray("'' is not a valid integer value");
    QTest::newRow("no semicolon") << QByteArray("o3\n") << _ << _ << _ << _ << _ << _
                                  << QByteArray("'o3' is not a valid integer value");
    QTest::newRow("semicolon last") << QByteArray("io;") << _ << _ << _ << _ << _ << _
                                    << QByteArray("'' is not a valid integer value");
    QTest::newRow("bad input value") << QByteArray("i;1a\n") << _ << _ << _ << _ << _ << _
                                     << QByteArray("'1a' is not a valid integer value");
    QTest::newRow("value with space") << QByteArray("o; 3 \n") << _ << _ << _ << _ << _ << _
                                      << QByteArray("' 3 ' is not a valid integer value");
    QTest::newRow("NUL inside value") << bytes("o;3\0zz\n", 7) << T << T << _ << _ << _ << _ << QByteArray();
    QTest::newRow("upper O") << QByteArray("O;3\n") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("upper I") << QByteArray("I;3\n") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("upper C") << QByteArray("Counter0;5\n") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("other letter") << QByteArray("x;3\n") << _ << _ << _ << _ << _ << _ << QByteArray();

    QTest::newRow("counter 1 example") << QByteArray("counter1;42\n") << _ << _ << _ << _ << _ << t("42")
                                       << QByteArray();
    QTest::newRow("counter 0") << bytes("counter0;123\0", 13) << _ << _ << _ << _ << t("123") << _ << QByteArray();
    QTest::newRow("counter text as is") << QByteArray("counter0; x-1 \n") << _ << _ << _ << _ << t(" x-1 ") << _
                                        << QByteArray();
    QTest::newRow("counter of 8 bytes") << QByteArray("counter0") << _ << _ << _ << _ << t("") << _ << QByteArray();
    QTest::newRow("counter of 9 bytes") << QByteArray("counter1;") << _ << _ << _ << _ << _ << t("") << QByteArray();
    QTest::newRow("counter of 10 bytes") << QByteArray("counter1;\n") << _ << _ << _ << _ << _ << t("") << QByteArray();
    QTest::newRow("shorter than 8") << QByteArray("counte") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("index 2") << QByteArray("counter2;5\n") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("both counters") << bytes("counter;12;34\0", 14) << _ << _ << _ << _ << t("12") << t("34")
                                   << QByteArray();
    QTest::newRow("both, no second ;") << QByteArray("counter;1234\n") << _ << _ << _ << _ << t("") << t("1234")
                                       << QByteArray();
    QTest::newRow("both, nothing after ;")
        << QByteArray("counter;") << _ << _ << _ << _ << t("") << t("") << QByteArray();
    QTest::newRow("both, ; in the name") << QByteArray("count;r;12;34\n") << _ << _ << _ << _ << t("r") << t("12;34")
                                         << QByteArray();
    QTest::newRow("both, third ; stays in 1")
        << QByteArray("counter;1;2;3\n") << _ << _ << _ << _ << t("1") << t("2;3") << QByteArray();
    QTest::newRow("counter NUL inside text") << bytes("counter0;12\0"
                                                      "34\n",
        15) << _ << _ << _ << _ << t("12") << _
                                             << QByteArray();
    QTest::newRow("counter NUL first") << bytes("counter1;\0"
                                                "34\n",
        13) << _ << _ << _ << _ << _ << t("")
                                       << QByteArray();
}

void tst_Protocol::replies()
{
    QFETCH(QByteArray, chunk);
    const Reply r = parseReply(std::string_view(chunk.constData(), std::size_t(chunk.size())));
    const ReplyChanges& c = r.changes;
    QTEST(tick(c.output0), "out0");
    QTEST(tick(c.output1), "out1");
    QTEST(tick(c.input0), "in0");
    QTEST(tick(c.input1), "in1");
    QTEST(text(c.counter0), "c0");
    QTEST(text(c.counter1), "c1");
    QTEST(QByteArray::fromStdString(r.failure.value_or("")), "failure");
    QCOMPARE(QByteArray::fromStdString(r.bytes), chunk);
}

void tst_Protocol::kinds_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<ReplyKind>("kind");
    QTest::newRow("outputs") << QByteArray("output;1\n") << ReplyKind::Outputs;
    QTest::newRow("outputs, value rejected") << QByteArray("o;z\n") << ReplyKind::Outputs;
    QTest::newRow("inputs") << QByteArray("input;2\n") << ReplyKind::Inputs;
    QTest::newRow("counter 0") << QByteArray("counter0;1\n") << ReplyKind::Counter0;
    QTest::newRow("counter 1, empty") << QByteArray("counter1;\n") << ReplyKind::Counter1;
    QTest::newRow("both counters") << QByteArray("counter;1;2\n") << ReplyKind::Counters;
    QTest::newRow("counter 2") << QByteArray("counter2;1\n") << ReplyKind::Other;
    QTest::newRow("too short for a counter") << QByteArray("count\n") << ReplyKind::Other;
    QTest::newRow("upper case") << QByteArray("Output;1\n") << ReplyKind::Other;
}

void tst_Protocol::kinds()
{
    QFETCH(QByteArray, reply);
    QTEST(parseReply(reply.toStdString()).kind, "kind");
}

// Reads one after the other, `gap` milliseconds apart, through one reader,
// each reply applied over the last as the window does. "then" is what
// happens after the last read: "quiet" (nothing more comes for a second),
// "close" (the connection has gone) or nothing.
void tst_Protocol::reading_data()
{
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<int>("gap");
    QTest::addColumn<QString>("then");
    QTest::addColumn<QVariant>("out0");
    QTest::addColumn<QVariant>("out1");
    QTest::addColumn<QVariant>("in0");
    QTest::addColumn<QVariant>("in1");
    QTest::addColumn<QVariant>("c0");
    QTest::addColumn<QVariant>("c1");
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<bool>("waits");
    const QVariant _, T(true), F(false);
    auto b = [](const char* s, int n) { return QByteArray(s, n); };
    auto t = [](const char* s) { return QVariant(QByteArray(s)); };
    auto one = [](const QByteArray& read) { return QByteArrayList{read}; };
    auto bytes = [](const QByteArray& all) {
        QByteArrayList each;
        for (char c : all) each << QByteArray(1, c);
        return each;
    };
    const QByteArray none;
    const QByteArray tooLong("the device sent more than 64 bytes without the end of a reply: '");

    // Replies run together in one read.
    QTest::newRow("three NUL replies") << one(b("o;1\0i;2\0counter;7;8\0", 21)) << 0 << "" << T << F << F << T << t("7")
                                       << t("8") << none << false;
    QTest::newRow("later reply wins") << one(b("o;1\0o;2\0", 8)) << 0 << "" << F << T << _ << _ << _ << _ << none
                                      << false;
    QTest::newRow("bad piece, others applied") << one(b("o;z\0i;3\0o;q\0", 12)) << 0 << "" << _ << _ << T << T << _ << _
                                               << QByteArray("'z' is not a valid integer value") << false;
    QTest::newRow("counter then output") << one(b("counter1;9\0o;3\0", 15)) << 0 << "" << T << T << _ << _ << _
                                         << t("9") << none << false;
    QTest::newRow("LF replies run together")
        << one("o;1\ni;2\n") << 0 << "" << T << F << F << T << _ << _ << none << false;
    QTest::newRow("LF counter, then output")
        << one("counter0;5\no;3\n") << 0 << "" << T << T << _ << _ << t("5") << _ << none << false;
    QTest::newRow("CR LF replies run together")
        << one("o;1\r\ni;2\r\n") << 0 << "" << T << F << F << T << _ << _ << none << false;
    QTest::newRow("CR LF both counters") << one("counter;6;2\r\n") << 0 << "" << _ << _ << _ << _ << t("6") << t("2")
                                         << none << false;
    QTest::newRow("CR alone ends a reply")
        << one("i;1\rcounter1;4\r") << 0 << "" << _ << _ << T << F << _ << t("4") << none << false;
    QTest::newRow("bad LF piece, others applied")
        << one("o;2\ni;x\ncounter0;9\n") << 0 << "" << F << T << _ << _ << t("9") << _
        << QByteArray("'x' is not a valid integer value") << false;
    QTest::newRow("only NULs") << one(b("\0\0\0", 3)) << 0 << "" << _ << _ << _ << _ << _ << _ << none << false;

    // A read that ends inside a reply: the piece waits for its rest, however late.
    QTest::newRow("counter cut after a NUL reply") << QByteArrayList{b("o;1\0counter0;12", 15), b("34\0", 3)} << 0 << ""
                                                   << T << F << _ << _ << t("1234") << _ << none << false;
    QTest::newRow("rest would read as an output reply") << QByteArrayList{b("counter0;5\0c", 12), b("ounter0;6\0", 10)}
                                                        << 0 << "" << _ << _ << _ << _ << t("6") << _ << none << false;
    QTest::newRow("both counters in three reads")
        << QByteArrayList{QByteArray("counter;1"), QByteArray("0;2"), b("0\0", 2)} << 0 << "" << _ << _ << _ << _
        << t("10") << t("20") << none << false;
    QTest::newRow("output byte by byte, NUL")
        << bytes(b("output;3\0", 9)) << 0 << "" << T << T << _ << _ << _ << _ << none << false;
    QTest::newRow("output byte by byte, CR LF")
        << bytes("output;3\r\n") << 0 << "" << T << T << _ << _ << _ << _ << none << false;
    QTest::newRow("CR and LF in two reads") << QByteArrayList{QByteArray("counter;6;2\r"), QByteArray("\ni;2\r\n")} << 0
                                            << "" << _ << _ << F << T << t("6") << t("2") << none << false;
    for (int gap : {50, 150, 1000}) {
        for (const char* end : {"\0", "\n", "\r\n"}) {
            const QByteArray tail(end, end[0] ? int(qstrlen(end)) : 1);
            QTest::addRow("tail %d ms late, %s", gap,
                end[0] == '\n' ? "LF"
                    : end[0]   ? "CR LF"
                               : "NUL")
                << QByteArrayList{QByteArray("counter0;1200991"), tail} << gap << "quiet" << _ << _ << _ << _
                << t("1200991") << _ << none << false;
            QTest::addRow("value cut %d ms, %s", gap,
                end[0] == '\n' ? "LF"
                    : end[0]   ? "CR LF"
                               : "NUL")
                << QByteArrayList{QByteArray("output;"), QByteArray("3") + tail} << gap << "quiet" << T << T << _ << _
                << _ << _ << none << false;
        }
    }
    QTest::newRow("a cut piece never ended") << QByteArrayList{QByteArray("o;3\n"), QByteArray("i;1")} << 0 << "quiet"
                                             << T << T << _ << _ << _ << _ << none << true;
    QTest::newRow("a letter may be cut too")
        << one("o;3x") << 0 << "quiet" << _ << _ << _ << _ << _ << _ << none << true;
    QTest::newRow("closed in the middle of a reply") << QByteArrayList{QByteArray("o;3\n"), QByteArray("outp")} << 0
                                                     << "close" << T << T << _ << _ << _ << _ << none << false;

    // Another terminator: taken once nothing more has come.
    QTest::newRow("foreign terminator, after the quiet")
        << one("o;3#") << 0 << "quiet" << T << T << _ << _ << _ << _ << none << false;
    QTest::newRow("foreign terminator, not before it")
        << one("o;3#") << 0 << "" << _ << _ << _ << _ << _ << _ << none << true;
    QTest::newRow("foreign terminator, replies together")
        << one("counter;5;7#output;1#") << 0 << "quiet" << T << F << _ << _ << t("5") << t("7") << none << false;
    QTest::newRow("foreign terminator, two single counters")
        << one("counter0;5#counter1;7#") << 0 << "quiet" << _ << _ << _ << _ << t("5") << t("7") << none << false;
    QTest::newRow("foreign terminator, the three reads of a connect")
        << QByteArrayList{QByteArray("output;2#input;1#"), QByteArray("counter;3;4#")} << 0 << "quiet" << F << T << T
        << F << t("3") << t("4") << none << false;
    QTest::newRow("space as terminator, replies together")
        << one("output;1 input;3 counter1;8 ") << 0 << "quiet" << T << F << T << T << _ << t("8") << none << false;
    QTest::newRow("foreign terminator doubled, no empty reply")
        << one("o;3##i;1#") << 0 << "quiet" << T << T << T << F << _ << _ << none << false;
    QTest::newRow("foreign terminators, each after its quiet")
        << QByteArrayList{QByteArray("o;1#"), QByteArray("i;2#")} << 150 << "quiet" << T << F << F << T << _ << _
        << none << false;

    // Longer than any reply.
    QTest::newRow("65 bytes without an end, then on")
        << QByteArrayList{b("o;1\0", 4) + "counter0;" + QByteArray(56, '7'), b("8\0i;2\0", 6)} << 0 << "" << T << F << F
        << T << _ << _ << tooLong + "counter0;" + QByteArray(56, '7') + "'" << false;
    QTest::newRow("65 garbage bytes, dropped to the end")
        << QByteArrayList{QByteArray(65, '#'), b("#o;1\0o;2\0", 9)} << 0 << "quiet" << F << T << _ << _ << _ << _
        << tooLong + QByteArray(65, '#') + "'" << false;
    QTest::newRow("64 bytes and an end") << one("counter0;" + QByteArray(55, '5') + '\n') << 0 << "" << _ << _ << _ << _
                                         << QVariant(QByteArray(55, '5')) << _ << none << false;
    QTest::newRow("65 bytes and an end") << one("counter0;" + QByteArray(56, '5') + '\n') << 0 << "" << _ << _ << _ << _
                                         << _ << _ << tooLong + "counter0;" + QByteArray(56, '5') + "\\x0a'" << false;
}

void tst_Protocol::reading()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(int, gap);
    QFETCH(QString, then);
    ReplyReader reader;
    ReplyChanges shown;
    QByteArray failure;
    auto apply = [&](const std::vector<Reply>& replies) {
        std::vector<Reply> all{Reply{ReplyKind::Other, shown, {}, {}}};
        all.insert(all.end(), replies.begin(), replies.end());
        shown = combined(all);
        for (const Reply& r : replies)
            if (r.failure && failure.isEmpty()) failure = QByteArray::fromStdString(*r.failure);
    };
    ReplyReader::Clock::time_point now{};
    for (const QByteArray& read : reads) {
        apply(reader.expire(now));
        apply(reader.feed(std::string_view(read.constData(), std::size_t(read.size())), now));
        now += std::chrono::milliseconds(gap);
    }
    if (then == "quiet") apply(reader.expire(now + std::chrono::seconds(1)));
    if (then == "close") reader.clear();
    QTEST(tick(shown.output0), "out0");
    QTEST(tick(shown.output1), "out1");
    QTEST(tick(shown.input0), "in0");
    QTEST(tick(shown.input1), "in1");
    QTEST(text(shown.counter0), "c0");
    QTEST(text(shown.counter1), "c1");
    QTEST(failure, "failure");
    QTEST(reader.waiting(), "waits");
}

// "Nothing more for 100 ms" counts from the read that last added to the
// piece, so a slow terminator is never mistaken for a missing one.
void tst_Protocol::quietIsCountedFromTheLastRead()
{
    using std::chrono::milliseconds;
    ReplyReader reader;
    const ReplyReader::Clock::time_point t0{};
    QVERIFY(reader.feed("o;3", t0).empty());
    QVERIFY(!reader.deadline());
    QVERIFY(reader.feed("#", t0 + milliseconds(90)).empty());
    QCOMPARE(*reader.deadline(), t0 + milliseconds(190));
    QVERIFY(reader.expire(t0 + milliseconds(189)).empty());
    const std::vector<Reply> replies = reader.expire(t0 + milliseconds(190));
    QCOMPARE(replies.size(), 1u);
    QCOMPARE(replies[0].kind, ReplyKind::Outputs);
    QCOMPARE(replies[0].changes.output1, std::optional<bool>(true));
    QVERIFY(!reader.waiting() && !reader.deadline());
}

void tst_Protocol::escapedDeviceBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("printable") << QByteArray("output;3 ok") << QByteArray() << QByteArray("output;3 ok");
    QTest::newRow("controls and backslash")
        << QByteArray("a\0b\n\\\x1b[2J\xff", 10) << QByteArray() << QByteArray("a\\x00b\\x0a\\x5c\\x1b[2J\\xff");
    QTest::newRow("the password echoed") << QByteArray("GET /output?PW=s3cret&") << QByteArray("s3cret")
                                         << QByteArray("GET /output?PW=***&");
    QTest::newRow("80 bytes whole") << QByteArray(80, '7') << QByteArray() << QByteArray(80, '7');
    QTest::newRow("cut after 80") << QByteArray(4000000, '7') << QByteArray()
                                  << QByteArray(80, '7') + "\xe2\x80\xa6 (4000000 bytes)";
}

void tst_Protocol::escapedDeviceBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, secret);
    QTEST(QByteArray::fromStdString(escaped(bytes.toStdString(), secret.toStdString())), "shown");

    // A rejected value from the device is quoted the same way.
    const QByteArray reply = "o;" + bytes + "#";
    const Reply r = parseReply(std::string_view(reply.constData(), std::size_t(reply.size())));
    if (r.failure) QVERIFY(r.failure->size() < 140);
}

QTEST_APPLESS_MAIN(tst_Protocol)
#include "tst_Protocol.moc"
