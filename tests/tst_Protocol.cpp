/*
 * Feeds raw byte strings to parseReply and escaped and compares the results with tables of
 * expected values. Each row of a _data() slot becomes one run of the slot it is named after, which
 * fetches the columns by name. The replies rows fix which outputs, inputs and counters a chunk
 * changes and what failure text it yields, while the kinds rows fix how the same sort of chunk is
 * classed. The last pair covers how device bytes are quoted for display, then sends the same bytes
 * back through parseReply as a value. No state passes from row to row.
 */
#include "zarvo/Escape.h"
#include "zarvo/Protocol.h"

#include <QtTest>

// Untouched fields are an invalid QVariant; ticks are bools, counter texts QByteArrays.
static QVariant tick(const std::optional<bool>& b)
{
    // The test is on the optional, not on the bool inside it, so a tick set to false gives a valid
    // QVariant(false) and stays distinct from an untouched one.
    return b ? QVariant(*b) : QVariant();
}
static QVariant text(const std::optional<std::string>& s)
{
    // An engaged but empty string gives a valid QVariant holding an empty QByteArray. The rows
    // rely on this to tell a counter set to "" from a counter left alone.
    return s ? QVariant(QByteArray::fromStdString(*s)) : QVariant();
}

// Qt Test pairs the slots by name, so renaming a test slot means renaming its _data() twin as
// well, or its QFETCH calls find no columns.
class tst_Protocol : public QObject {
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
    void kinds_data();
    void kinds();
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
    // Stops at the first NUL, which suits expected texts. Chunks with a NUL in them need the
    // explicit length that bytes() takes, and that length must count the NUL.
    auto t = [](const char* s) { return QVariant(QByteArray(s)); };
    auto bytes = [](const char* s, int n) { return QByteArray(s, n); };

    QTest::newRow("empty") << QByteArray() << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output 0") << QByteArray("o;0\0", 4) << F << F << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output 1") << QByteArray("o;1\n") << T << F << _ << _ << _ << _ << QByteArray();
    // The chunk's last byte is dropped whatever it is: here 'x' goes and "2" is left. Binary 10
    // then clears output 0 and sets output 1.
    QTest::newRow("output 2") << QByteArray("output;2x") << F << T << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output 3") << bytes("o;3\0", 4) << T << T << _ << _ << _ << _ << QByteArray();
    // Bit 0 is output 0 and bit 1 is output 1. 5 is binary 101, so bit 0 is set, bit 1 is clear
    // and bit 2 has no effect.
    QTest::newRow("output 5 ignores high bits") << bytes("o;5\0", 4) << T << F << _ << _ << _ << _ << QByteArray();
    QTest::newRow("output hex -1") << bytes("o;$FFFFFFFF\0", 12) << T << T << _ << _ << _ << _ << QByteArray();
    // In two's complement -2 ends in the bits 10, so output 0 is off and output 1 is on.
    QTest::newRow("output -2 by its bits") << bytes("o;-2\0", 5) << F << T << _ << _ << _ << _ << QByteArray();
    QTest::newRow("input 2") << bytes("input;2\0", 8) << _ << _ << F << T << _ << _ << QByteArray();
    QTest::newRow("only o") << QByteArray("o") << _ << _ << _ << _ << _ << _
                            << QByteArray("'' is not a valid integer value");
    // Without a semicolon the value is the entire chunk less its last byte, hence 'o3' in the
    // message. By the same rule the lone "o" above leaves an empty value.
    QTest::newRow("no semicolon") << QByteArray("o3\n") << _ << _ << _ << _ << _ << _
                                  << QByteArray("'o3' is not a valid integer value");
    QTest::newRow("semicolon last") << QByteArray("io;") << _ << _ << _ << _ << _ << _
                                    << QByteArray("'' is not a valid integer value");
    QTest::newRow("bad input value") << QByteArray("i;1a\n") << _ << _ << _ << _ << _ << _
                                     << QByteArray("'1a' is not a valid integer value");
    QTest::newRow("value with space") << QByteArray("o; 3 \n") << _ << _ << _ << _ << _ << _
                                      << QByteArray("' 3 ' is not a valid integer value");
    // The value ends at the NUL, so "3" is parsed and "zz" cannot make it invalid.
    QTest::newRow("NUL inside value") << bytes("o;3\0zz\n", 7) << T << T << _ << _ << _ << _ << QByteArray();
    // The first letter is matched by case. An unknown one changes nothing and is no failure
    // either, even though the value would parse.
    QTest::newRow("upper O") << QByteArray("O;3\n") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("upper I") << QByteArray("I;3\n") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("upper C") << QByteArray("Counter0;5\n") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("other letter") << QByteArray("x;3\n") << _ << _ << _ << _ << _ << _ << QByteArray();

    QTest::newRow("counter 1 example") << QByteArray("counter1;42\n") << _ << _ << _ << _ << _ << t("42")
                                       << QByteArray();
    QTest::newRow("counter 0") << bytes("counter0;123\0", 13) << _ << _ << _ << _ << t("123") << _ << QByteArray();
    // Counter values are text, not numbers: blanks and a stray minus sign pass through untrimmed
    // and raise no failure.
    QTest::newRow("counter text as is") << QByteArray("counter0; x-1 \n") << _ << _ << _ << _ << t(" x-1 ") << _
                                        << QByteArray();
    // Eight bytes are enough to name a counter, and with no value after them its text is set to
    // empty. Six bytes, as in "counte" below, change nothing.
    QTest::newRow("counter of 8 bytes") << QByteArray("counter0") << _ << _ << _ << _ << t("") << _ << QByteArray();
    QTest::newRow("counter of 9 bytes") << QByteArray("counter1;") << _ << _ << _ << _ << _ << t("") << QByteArray();
    QTest::newRow("counter of 10 bytes") << QByteArray("counter1;\n") << _ << _ << _ << _ << _ << t("") << QByteArray();
    QTest::newRow("shorter than 8") << QByteArray("counte") << _ << _ << _ << _ << _ << _ << QByteArray();
    QTest::newRow("index 2") << QByteArray("counter2;5\n") << _ << _ << _ << _ << _ << _ << QByteArray();
    // The eighth byte selects the counter: '0' or '1' picks one, and ';' in that place means both.
    QTest::newRow("both counters") << bytes("counter;12;34\0", 14) << _ << _ << _ << _ << t("12") << t("34")
                                   << QByteArray();
    // With no second semicolon to split at, the whole value goes to counter 1 and counter 0 is set
    // to empty rather than left untouched.
    QTest::newRow("both, no second ;") << QByteArray("counter;1234\n") << _ << _ << _ << _ << t("") << t("1234")
                                       << QByteArray();
    QTest::newRow("both, nothing after ;")
        << QByteArray("counter;") << _ << _ << _ << _ << t("") << t("") << QByteArray();
    // The eighth byte is ';', so both counters are meant, but the split starts at the first
    // semicolon, after "count". Counter 0 gets "r", up to the second semicolon, and counter 1 gets
    // the rest, "12;34".
    QTest::newRow("both, ; in the name") << QByteArray("count;r;12;34\n") << _ << _ << _ << _ << t("r") << t("12;34")
                                         << QByteArray();
    QTest::newRow("both, third ; stays in 1")
        << QByteArray("counter;1;2;3\n") << _ << _ << _ << _ << t("1") << t("2;3") << QByteArray();
    // The literal is split after \0 because "\034" would be read as a single octal escape. The 15
    // bytes are "counter0;", "12", the NUL, "34" and the newline.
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
    // The size is passed explicitly since a view built from the pointer alone would end at the
    // first NUL.
    const Reply r = parseReply(std::string_view(chunk.constData(), std::size_t(chunk.size())));
    const ReplyChanges& c = r.changes;
    QTEST(tick(c.output0), "out0");
    QTEST(tick(c.output1), "out1");
    QTEST(tick(c.input0), "in0");
    QTEST(tick(c.input1), "in1");
    QTEST(text(c.counter0), "c0");
    QTEST(text(c.counter1), "c1");
    // A reply without a failure compares as empty text, which is why rows that expect none hold an
    // empty QByteArray.
    QTEST(QByteArray::fromStdString(r.failure.value_or("")), "failure");
    // The reply keeps the chunk whole, including the last byte and anything after a NUL that
    // parsing left out, and does so for rejected values too.
    QCOMPARE(QByteArray::fromStdString(r.bytes), chunk);
}

void tst_Protocol::kinds_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<ReplyKind>("kind");
    QTest::newRow("outputs") << QByteArray("output;1\n") << ReplyKind::Outputs;
    // The kind follows from the name alone, so a value that fails to parse still leaves the reply
    // classed as Outputs.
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

void tst_Protocol::escapedDeviceBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("printable") << QByteArray("output;3 ok") << QByteArray() << QByteArray("output;3 ok");
    // The length of 10 keeps the NUL in the middle. A backslash is itself written as \x5c, so one
    // sent by the device cannot pass for the start of an escape.
    QTest::newRow("controls and backslash")
        << QByteArray("a\0b\n\\\x1b[2J\xff", 10) << QByteArray() << QByteArray("a\\x00b\\x0a\\x5c\\x1b[2J\\xff");
    QTest::newRow("the password echoed") << QByteArray("GET /output?PW=s3cret&") << QByteArray("s3cret")
                                         << QByteArray("GET /output?PW=***&");
    // Part of the secret is masked as well: its last four bytes become ***, while its first three,
    // at the end of the chunk, stay readable.
    QTest::newRow("pieces of the password echoed")
        << QByteArray("input;cret;s3c") << QByteArray("s3cret") << QByteArray("input;***;s3c");
    QTest::newRow("80 bytes whole") << QByteArray(80, '7') << QByteArray() << QByteArray(80, '7');
    // Past 80 bytes the text is cut and followed by a UTF-8 ellipsis and the full length. Exactly
    // 80 bytes, in the row above, get no such suffix.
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
    // The '#' is there to be the dropped last byte, so the value keeps all of the row's bytes up
    // to a NUL, if it has one.
    const Reply r = parseReply(std::string_view(reply.constData(), std::size_t(reply.size())));
    // For the 4000000-byte row, 80 quoted bytes, a 19-byte suffix and 31 bytes of quotes and
    // message make 130, so the limit of 140 fails if the value is quoted uncut.
    if (r.failure) QVERIFY(r.failure->size() < 140);
}

// No application object is created, which is enough here because the functions under test are
// called directly and nothing waits on an event loop.
QTEST_APPLESS_MAIN(tst_Protocol)
#include "tst_Protocol.moc"
