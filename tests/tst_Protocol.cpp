#include "Protocol.h"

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
    void requestLines_data();
    void requestLines();
    void replies_data();
    void replies();
    void cutReplies_data();
    void cutReplies();
    void waitStartsWithThePiece();
};

void tst_Protocol::requestLines_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("suffix");
    auto row = [](const char* name, Request kind, int channel, bool on, const char* prefix, const char* suffix) {
        QTest::newRow(name) << int(kind) << channel << on << QByteArray(prefix) << QByteArray(suffix);
    };
    row("output 0 on", Request::SwitchOutput, 0, true, "GET /outputaccess0?PW=", "&State=ON&");
    row("output 0 off", Request::SwitchOutput, 0, false, "GET /outputaccess0?PW=", "&State=OFF&");
    row("output 1 on", Request::SwitchOutput, 1, true, "GET /outputaccess1?PW=", "&State=ON&");
    row("output 1 off", Request::SwitchOutput, 1, false, "GET /outputaccess1?PW=", "&State=OFF&");
    row("read outputs", Request::ReadOutputs, 0, false, "GET /output?PW=", "&");
    row("read inputs", Request::ReadInputs, 0, false, "GET /input?PW=", "&");
    row("read counter 0", Request::ReadCounter, 0, false, "GET /counter0?PW=", "&");
    row("read counter 1", Request::ReadCounter, 1, false, "GET /counter1?PW=", "&");
    row("read both counters", Request::ReadBothCounters, 0, false, "GET /counter?PW=", "&");
    row("clear counter 0", Request::ClearCounter, 0, false, "GET /counterclear0?PW=", "&");
    row("clear counter 1", Request::ClearCounter, 1, false, "GET /counterclear1?PW=", "&");
    row("clear both counters", Request::ClearBothCounters, 0, false, "GET /counterclear?PW=", "&");
}

void tst_Protocol::requestLines()
{
    QFETCH(int, kind);
    QFETCH(int, channel);
    QFETCH(bool, on);
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, suffix);
    // Passwords go in verbatim: no escaping of "&" or "=", no trimming, 8-bit bytes kept.
    const QByteArray passwords[] = {QByteArray(), QByteArray("secret"), QByteArray(" a&b=c \xe9\xff ")};
    for (const QByteArray& pw : passwords) {
        const std::string line = requestLine(Request(kind), pw.toStdString(), channel, on);
        QCOMPARE(QByteArray::fromStdString(line), prefix + pw + suffix);
    }
    QCOMPARE(QByteArray::fromStdString(requestLine(Request::ReadOutputs, "")), QByteArray("GET /output?PW=&"));
    QCOMPARE(requestLine(Request::ReadOutputs, "").size(), 16u);
    QCOMPARE(requestLine(Request::SwitchOutput, "abcdef", 1, false).size(), 39u);
}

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

    // Replies run together in one read.
    QTest::newRow("three NUL replies") << bytes("o;1\0i;2\0counter;7;8\0", 21) << T << F << F << T << t("7") << t("8")
                                       << QByteArray();
    QTest::newRow("later reply wins") << bytes("o;1\0o;2\0", 8) << F << T << _ << _ << _ << _ << QByteArray();
    QTest::newRow("bad piece, others applied")
        << bytes("o;z\0i;3\0o;q\0", 12) << _ << _ << T << T << _ << _ << QByteArray("'z' is not a valid integer value");
    QTest::newRow("last piece unterminated")
        << bytes("i;1\0o;3", 7) << _ << _ << T << F << _ << _ << QByteArray("'' is not a valid integer value");
    QTest::newRow("counter then output") << bytes("counter1;9\0o;3\0", 15) << T << T << _ << _ << _ << t("9")
                                         << QByteArray();
    QTest::newRow("LF replies run together") << QByteArray("o;1\ni;2\n") << T << F << F << T << _ << _ << QByteArray();
    QTest::newRow("LF counter, then output")
        << QByteArray("counter0;5\no;3\n") << T << T << _ << _ << t("5") << _ << QByteArray();
    QTest::newRow("CR LF replies run together")
        << QByteArray("o;1\r\ni;2\r\n") << T << F << F << T << _ << _ << QByteArray();
    QTest::newRow("CR LF both counters") << QByteArray("counter;6;2\r\n") << _ << _ << _ << _ << t("6") << t("2")
                                         << QByteArray();
    QTest::newRow("CR alone ends a reply")
        << QByteArray("i;1\rcounter1;4\r") << _ << _ << T << F << _ << t("4") << QByteArray();
    QTest::newRow("bad LF piece, others applied") << QByteArray("o;2\ni;x\ncounter0;9\n") << F << T << _ << _ << t("9")
                                                  << _ << QByteArray("'x' is not a valid integer value");
    QTest::newRow("only NULs") << bytes("\0\0\0", 3) << _ << _ << _ << _ << _ << _ << QByteArray();
}

void tst_Protocol::replies()
{
    QFETCH(QByteArray, chunk);
    const ReplyChanges c = parseChunk(std::string_view(chunk.constData(), std::size_t(chunk.size())));
    QTEST(tick(c.output0), "out0");
    QTEST(tick(c.output1), "out1");
    QTEST(tick(c.input0), "in0");
    QTEST(tick(c.input1), "in1");
    QTEST(text(c.counter0), "c0");
    QTEST(text(c.counter1), "c1");
    QTEST(QByteArray::fromStdString(c.failure.value_or("")), "failure");
}

// Reads one after the other, each applied over the last, as the window does.
// "end" is what happens after the last read: "wait" (the piece that waits
// has waited long enough), "close" (the connection has gone) or nothing.
void tst_Protocol::cutReplies_data()
{
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QVariant>("out0");
    QTest::addColumn<QVariant>("in1");
    QTest::addColumn<QVariant>("c0");
    QTest::addColumn<QVariant>("c1");
    QTest::addColumn<QByteArray>("failure");
    const QVariant _, T(true), F(false);
    auto b = [](const char* s, int n) { return QByteArray(s, n); };
    auto t = [](const char* s) { return QVariant(QByteArray(s)); };
    auto bytes = [](const QByteArray& all) {
        QByteArrayList each;
        for (char c : all) each << QByteArray(1, c);
        return each;
    };
    QTest::newRow("counter cut after a NUL reply")
        << QByteArrayList{b("o;1\0counter0;12", 15), b("34\0", 3)} << "" << T << _ << t("1234") << _ << QByteArray();
    QTest::newRow("counter cut, nothing before it")
        << QByteArrayList{QByteArray("counter0;12"), b("34\0", 3)} << "" << _ << _ << t("1234") << _ << QByteArray();
    QTest::newRow("rest would read as an output reply")
        << QByteArrayList{b("counter0;5\0c", 12), b("ounter0;6\0", 10)} << "" << _ << _ << t("6") << _ << QByteArray();
    QTest::newRow("both counters in three reads")
        << QByteArrayList{QByteArray("counter;1"), QByteArray("0;2"), b("0\0", 2)} << "" << _ << _ << t("10") << t("20")
        << QByteArray();
    QTest::newRow("output byte by byte, NUL") << bytes(b("output;3\0", 9)) << "" << T << _ << _ << _ << QByteArray();
    QTest::newRow("output byte by byte, LF") << bytes("output;3\n") << "" << T << _ << _ << _ << QByteArray();
    QTest::newRow("output byte by byte, CR LF") << bytes("output;3\r\n") << "" << T << _ << _ << _ << QByteArray();
    QTest::newRow("counter cut, LF") << QByteArrayList{QByteArray("i;2\ncounter1;9"), QByteArray("9\n")} << "" << _ << T
                                     << _ << t("99") << QByteArray();
    QTest::newRow("CR and LF in two reads") << QByteArrayList{QByteArray("counter;6;2\r"), QByteArray("\ni;2\r\n")}
                                            << "" << _ << T << t("6") << t("2") << QByteArray();
    QTest::newRow("other terminator, once the wait is over")
        << QByteArrayList{QByteArray("o;3x")} << "wait" << T << _ << _ << _ << QByteArray();
    QTest::newRow("a cut piece waited for in vain")
        << QByteArrayList{QByteArray("o;3\n"), QByteArray("i;1")} << "wait" << T << _ << _ << _
        << QByteArray("'' is not a valid integer value");
    QTest::newRow("closed in the middle of a reply")
        << QByteArrayList{QByteArray("o;3\n"), QByteArray("outp")} << "close" << T << _ << _ << _ << QByteArray();
    QTest::newRow("too long to be a reply")
        << QByteArrayList{b("o;1\0", 4) + "counter0;" + QByteArray(60, '7'), b("8\0", 2)} << "" << T << _
        << QVariant(QByteArray(59, '7')) << _ << QByteArray();
}

void tst_Protocol::cutReplies()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(QString, end);
    ReplyFramer framer;
    ReplyChanges shown;
    QByteArray failure;
    auto apply = [&](const ReplyChanges& c) {
        if (c.output0) shown.output0 = c.output0;
        if (c.input1) shown.input1 = c.input1;
        if (c.counter0) shown.counter0 = c.counter0;
        if (c.counter1) shown.counter1 = c.counter1;
        if (c.failure && failure.isEmpty()) failure = QByteArray::fromStdString(*c.failure);
    };
    for (const QByteArray& read : reads)
        apply(parseReplies(framer.take(std::string_view(read.constData(), std::size_t(read.size())))));
    if (end == "wait") apply(parseReply(framer.takeWaiting()));
    if (end == "close") framer.clear();
    QVERIFY(!framer.waiting() || end.isEmpty());
    QTEST(tick(shown.output0), "out0");
    QTEST(tick(shown.input1), "in1");
    QTEST(text(shown.counter0), "c0");
    QTEST(text(shown.counter1), "c1");
    QTEST(failure, "failure");
}

// The wait of a cut piece starts with the read that begins it, not again
// with each read that adds to it.
void tst_Protocol::waitStartsWithThePiece()
{
    ReplyFramer framer;
    framer.take("o;1\0co");
    QVERIFY(framer.waiting() && framer.waitBegan());
    framer.take("unt");
    QVERIFY(framer.waiting() && !framer.waitBegan());
    QCOMPARE(framer.take(std::string_view("er0;5\0i", 7)).size(), 1u);
    QVERIFY(framer.waiting() && framer.waitBegan());
    framer.take(";1\n");
    QVERIFY(!framer.waiting() && !framer.waitBegan());
}

QTEST_APPLESS_MAIN(tst_Protocol)
#include "tst_Protocol.moc"
