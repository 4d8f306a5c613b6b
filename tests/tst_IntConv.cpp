/*
 * Checks two conversions of text to numbers: toInteger(), which yields an int from decimal or
 * prefixed hexadecimal text and throws ConversionError otherwise, and the stricter decimalFrom(),
 * which takes plain digits up to a given maximum and returns an empty optional otherwise. The rows
 * hold the input and the expected outcome; Qt Test runs the matching test once per row, and QFETCH
 * reads the columns by name and type. No state passes from one row to the next, so a row can be
 * added or moved freely.
 */
#include "zarvo/IntConv.h"

#include <QtTest>

using namespace std::string_literals;

// Qt Test pairs a test with its table by name alone: accepted() gets the rows of accepted_data().
// Renaming one without the other leaves the test without rows, and its QFETCH then fails.
class tst_IntConv : public QObject {
    Q_OBJECT
private slots:
    void accepted_data();
    void accepted();
    void rejected_data();
    void rejected();
    void strictDecimal_data();
    void strictDecimal();
};

void tst_IntConv::accepted_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("leading zeros") << QByteArray("007") << 7;
    QTest::newRow("plus") << QByteArray("+42") << 42;
    QTest::newRow("minus zero") << QByteArray("-0") << 0;
    QTest::newRow("int max") << QByteArray("2147483647") << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int literal, so the minus sign
    // would be applied to a wider type.
    QTest::newRow("int min") << QByteArray("-2147483648") << int(-2147483647 - 1);
    QTest::newRow("leading spaces") << QByteArray("   80") << 80;
    // A hexadecimal prefix may be $, x or 0x, in either case: $FA is 15 * 16 + 10 = 250.
    QTest::newRow("dollar") << QByteArray("$FA") << 250;
    QTest::newRow("x") << QByteArray("x1f") << 31;
    QTest::newRow("X") << QByteArray("X1F") << 31;
    QTest::newRow("0x") << QByteArray("0xaB") << 171;
    QTest::newRow("0X") << QByteArray("0X10") << 16;
    QTest::newRow("spaces then hex") << QByteArray("  $10") << 16;
    // Hexadecimal text gives the 32 bits themselves, so values above the int maximum turn
    // negative. Decimal text gets no such reading: 2147483648 is among the rejected rows, while
    // 0x80000000 is taken.
    QTest::newRow("eight F is -1") << QByteArray("$FFFFFFFF") << -1;
    QTest::newRow("high bit") << QByteArray("0x80000000") << int(-2147483647 - 1);
    // Nine digits, but the value counts and not the length; $100000000, also nine digits, needs 33
    // bits and is rejected.
    QTest::newRow("leading-zero hex that fits") << QByteArray("$000000001") << 1;
    // The explicit length keeps the bytes after the NUL in the QByteArray; without it the row
    // would test plain "12".
    QTest::newRow("NUL ends the text") << QByteArray("12\0abc", 6) << 12;
    QTest::newRow("NUL after hex") << QByteArray("$F\0 ", 4) << 15;
}

void tst_IntConv::accepted()
{
    QFETCH(QByteArray, text);
    QFETCH(int, value);
    // toStdString() copies by length, so an embedded NUL and what follows it reach toInteger().
    QCOMPARE(toInteger(text.toStdString()), value);
}

void tst_IntConv::rejected_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("quoted"); // what the message quotes
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
    QTest::newRow("spaces only") << QByteArray("   ") << QByteArray("   ");
    QTest::newRow("letters") << QByteArray("abc") << QByteArray("abc");
    QTest::newRow("trailing letter") << QByteArray("12a") << QByteArray("12a");
    QTest::newRow("trailing space") << QByteArray("80 ") << QByteArray("80 ");
    QTest::newRow("one past max") << QByteArray("2147483648") << QByteArray("2147483648");
    QTest::newRow("one past min") << QByteArray("-2147483649") << QByteArray("-2147483649");
    QTest::newRow("far too long") << QByteArray("99999999999999999999") << QByteArray("99999999999999999999");
    QTest::newRow("sign only") << QByteArray("-") << QByteArray("-");
    QTest::newRow("two signs") << QByteArray("+-1") << QByteArray("+-1");
    QTest::newRow("space after sign") << QByteArray("- 1") << QByteArray("- 1");
    QTest::newRow("sign before hex") << QByteArray("-$1") << QByteArray("-$1");
    QTest::newRow("plus before 0x") << QByteArray("+0x1") << QByteArray("+0x1");
    QTest::newRow("prefix only") << QByteArray("$") << QByteArray("$");
    QTest::newRow("0x only") << QByteArray("0x") << QByteArray("0x");
    QTest::newRow("nine hex digits") << QByteArray("$100000000") << QByteArray("$100000000");
    QTest::newRow("bad hex digit") << QByteArray("0xG") << QByteArray("0xG");
    QTest::newRow("tab is not a space") << QByteArray("\t1") << QByteArray("\t1");
    // The literal is in two pieces because "\012" would be read as one octal escape, a newline.
    // The length 3 counts the NUL and the two digits.
    QTest::newRow("NUL first") << QByteArray("\0"
                                             "12",
        3) << QByteArray("");
    QTest::newRow("NUL after bad text") << QByteArray("1a\0"
                                                      "2",
        4) << QByteArray("1a");
}

void tst_IntConv::rejected()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, quoted);
    try {
        toInteger(text.toStdString());
        QFAIL("accepted");
    } catch (const ConversionError& e) {
        // Compares the whole message, so the quoted text must be the input up to its first NUL,
        // with its blanks kept.
        QCOMPARE(QByteArray(e.what()), "'" + quoted + "' is not a valid integer value");
    }
}

void tst_IntConv::strictDecimal_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qulonglong>("maximum");
    QTest::addColumn<qlonglong>("value"); // -1: rejected
    QTest::newRow("digits") << QByteArray("8080") << qulonglong(65535) << qlonglong(8080);
    QTest::newRow("the maximum") << QByteArray("65535") << qulonglong(65535) << qlonglong(65535);
    QTest::newRow("one past") << QByteArray("65536") << qulonglong(65535) << qlonglong(-1);
    // A digit larger than the maximum itself must not wrap round.
    QTest::newRow("a digit past a maximum of 1") << QByteArray("2") << qulonglong(1) << qlonglong(-1);
    QTest::newRow("0 under a maximum of 0") << QByteArray("0") << qulonglong(0) << qlonglong(0);
    // This is 2^64 - 1. The next row is larger by one and has the same 20 digits, so counting
    // digits could not tell the two apart.
    QTest::newRow("unsigned 64-bit maximum")
        << QByteArray("18446744073709551615") << qulonglong(UINT64_MAX) << qlonglong(-2);
    QTest::newRow("past 64 bits") << QByteArray("18446744073709551616") << qulonglong(UINT64_MAX) << qlonglong(-1);
    QTest::newRow("empty") << QByteArray() << qulonglong(9) << qlonglong(-1);
    QTest::newRow("blank") << QByteArray(" 8") << qulonglong(9) << qlonglong(-1);
    QTest::newRow("sign") << QByteArray("+8") << qulonglong(9) << qlonglong(-1);
    QTest::newRow("exponent") << QByteArray("1e3") << qulonglong(9999) << qlonglong(-1);
}

void tst_IntConv::strictDecimal()
{
    QFETCH(QByteArray, text);
    QFETCH(qulonglong, maximum);
    QFETCH(qlonglong, value);
    // The view borrows the bytes of text, which lives until the end of the test.
    const auto got = decimalFrom(std::string_view(text.constData(), size_t(text.size())), maximum);
    if (value == -1)
        QVERIFY(!got);
    else if (value == -2) // the largest value, which a qlonglong cannot hold
        QCOMPARE(got, std::optional<std::uint64_t>(UINT64_MAX));
    else
        QCOMPARE(got, std::optional<std::uint64_t>(std::uint64_t(value)));
}

QTEST_APPLESS_MAIN(tst_IntConv)
#include "tst_IntConv.moc"
