// The password field, edited with real key, input method, drop and context
// menu events: it keeps what the operator typed, and nothing of it reaches
// assistive technology. Every accessibility event is recorded as a screen
// reader's bridge would receive it, together with what the bridge would read
// back from the field at that moment.
#include "platform/MaskedText.h"
#include "support/AccessibilityRecorder.h"
#include "support/WindowHarness.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>

#include <functional>

namespace {

void key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier)
{
    QTest::keyClick(w, k, m);
}

using Edit = std::function<void(QLineEdit*)>;

// A masked field in a window of its own, shown, with the filter in place
// after the recorder, as on a desktop the bridge comes first.
struct MaskedField {
    MaskedField()
        : field(new QLineEdit(&window))
    {
        field->setEchoMode(QLineEdit::Password);
        field->setAccessibleName(QStringLiteral("Password"));
        MaskedText::hideFromAssistiveTechnology();
        window.show();
        field->setFocus();
    }
    QWidget window;
    QLineEdit* field;
};

} // namespace

Q_DECLARE_METATYPE(Edit)

class tst_MaskedText : public QObject {
    Q_OBJECT
private slots:
    void editing_data();
    void editing();
    void contextMenuPaste();
    void recorderHearsWithoutTheFilter_data();
    void recorderHearsWithoutTheFilter();
    void plainFieldsStayHeard();
    void windowSendsWhatWasTyped();
};

// Each row types into a fresh field; `secret` lists every character that came
// from the operator (typed, pasted, dropped, composed), none of which may be
// heard, and `password` is what the field must hold afterwards.
void tst_MaskedText::editing_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("password");

    const QString typed = QString::fromUtf8("Zq7#\u00e9\u20ac\U0001F511x");
    QTest::newRow("typed, beyond ASCII and beyond 16 bits") << Edit([](QLineEdit* f) {
        typeText(f, QString::fromUtf8("Zq7#\u00e9\u20ac"));
        // A character beyond 16 bits comes as one key event with both halves.
        QTest::sendKeyEvent(QTest::Click, f, Qt::Key_unknown, QString::fromUtf8("\U0001F511"), Qt::NoModifier);
        key(f, Qt::Key_Left);
        key(f, Qt::Key_Right);
        QTest::keyClicks(f, "x");
    }) << typed << typed;
    QTest::newRow("backspace in the middle") << Edit([](QLineEdit* f) {
        QTest::keyClicks(f, "abcd");
        key(f, Qt::Key_Left);
        key(f, Qt::Key_Left);
        key(f, Qt::Key_Backspace);
    }) << "abcd"
                                             << "acd";
    QTest::newRow("delete at the start") << Edit([](QLineEdit* f) {
        QTest::keyClicks(f, "abcd");
        key(f, Qt::Key_Home);
        key(f, Qt::Key_Delete);
    }) << "abcd"
                                         << "bcd";
    QTest::newRow("typed over a selection") << Edit([](QLineEdit* f) {
        QTest::keyClicks(f, "abcdef");
        key(f, Qt::Key_Home);
        key(f, Qt::Key_Right, Qt::ShiftModifier);
        key(f, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClicks(f, "XY");
    }) << "abcdefXY"
                                            << "XYcdef";
    QTest::newRow("selection deleted") << Edit([](QLineEdit* f) {
        QTest::keyClicks(f, "abcdef");
        key(f, Qt::Key_Left, Qt::ShiftModifier);
        key(f, Qt::Key_Left, Qt::ShiftModifier);
        key(f, Qt::Key_Backspace);
        QTest::keyClicks(f, "g");
    }) << "abcdefg"
                                       << "abcdg";
    QTest::newRow("pasted at the cursor") << Edit([](QLineEdit* f) {
        QGuiApplication::clipboard()->setText(QStringLiteral("pa$te"));
        QTest::keyClicks(f, "xy");
        key(f, Qt::Key_Left);
        key(f, Qt::Key_V, Qt::ControlModifier);
    }) << "xypa$te"
                                          << "xpa$tey";
    QTest::newRow("pasted over everything") << Edit([](QLineEdit* f) {
        QGuiApplication::clipboard()->setText(QStringLiteral("N3w!"));
        QTest::keyClicks(f, "old");
        key(f, Qt::Key_A, Qt::ControlModifier);
        key(f, Qt::Key_V, Qt::ControlModifier);
    }) << "oldN3w!"
                                            << "N3w!";
    QTest::newRow("typing undone") << Edit([](QLineEdit* f) {
        QTest::keyClicks(f, "abc");
        key(f, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClicks(f, "d");
    }) << "abcd"
                                   << "d";
    QTest::newRow("cleared by the window") << Edit([](QLineEdit* f) {
        QTest::keyClicks(f, "abc");
        f->clear();
        QTest::keyClicks(f, "de");
    }) << "abcde"
                                           << "de";
    QTest::newRow("composed by an input method") << Edit([](QLineEdit* f) {
        QTest::keyClicks(f, "ab");
        QInputMethodEvent composing(QString::fromUtf8("\u00fc"), {});
        QCoreApplication::sendEvent(f, &composing);
        QInputMethodEvent committed;
        committed.setCommitString(QString::fromUtf8("\u00fc\u00df"));
        QCoreApplication::sendEvent(f, &committed);
    }) << QString::fromUtf8("ab\u00fc\u00df") << QString::fromUtf8("ab\u00fc\u00df");
    QTest::newRow("text dropped on it") << Edit([](QLineEdit* f) {
        QTest::keyClicks(f, "ab");
        QMimeData data;
        data.setText(QStringLiteral("DrOp"));
        QDropEvent drop(
            QPointF(f->width() - 2, f->height() / 2), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Delivered straight to the field: outside a drag that the platform
        // runs, QApplication routes no drop event.
        static_cast<QObject*>(f)->event(&drop);
    }) << "abDrOp"
                                        << "abDrOp";
    QTest::newRow("set by the window") << Edit([](QLineEdit* f) {
        f->setText(QStringLiteral("s3t"));
        key(f, Qt::Key_End);
        key(f, Qt::Key_Backspace);
    }) << "s3t"
                                       << "s3";
}

void tst_MaskedText::editing()
{
    QFETCH(Edit, edit);
    QFETCH(QString, secret);
    QFETCH(QString, password);
    AccessibilityRecorder recorder;
    QVERIFY(recorder.listening());
    MaskedField masked;
    QVERIFY(QTest::qWaitForWindowExposed(&masked.window));
    edit(masked.field);

    QCOMPARE(masked.field->text(), password);
    // Qt did report the edits, and none of them carried the operator's text.
    QVERIFY(recorder.count(QAccessible::TextInserted) > 0);
    const QStringList carrying = recorder.carrying(secret);
    QVERIFY2(carrying.isEmpty(), qPrintable(carrying.join(QLatin1String("; "))));
}

// The context menu's Paste goes through the field too.
void tst_MaskedText::contextMenuPaste()
{
    AccessibilityRecorder recorder;
    QVERIFY(recorder.listening());
    MaskedField masked;
    QLineEdit* field = masked.field;
    QVERIFY(QTest::qWaitForWindowExposed(&masked.window));
    QTest::keyClicks(field, "ab");
    QGuiApplication::clipboard()->setText(QStringLiteral("MeNu"));
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), field->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(field, &event);
    auto* menu = field->findChild<QMenu*>();
    QVERIFY(menu);
    QAction* paste = nullptr;
    for (QAction* a : menu->actions())
        if (a->text().startsWith(QLineEdit::tr("&Paste"))) paste = a;
    QVERIFY(paste);
    paste->trigger();
    menu->close();

    QCOMPARE(field->text(), QStringLiteral("abMeNu"));
    const QStringList carrying = recorder.carrying(QStringLiteral("abMeNu"));
    QVERIFY2(carrying.isEmpty(), qPrintable(carrying.join(QLatin1String("; "))));
}

// The recorder is not deaf: without the filter, typing into a plain line
// edit is heard, and so is typing into Qt 6.4's own masked one.
void tst_MaskedText::recorderHearsWithoutTheFilter_data()
{
    QTest::addColumn<int>("echo");
    QTest::newRow("plain") << int(QLineEdit::Normal);
    QTest::newRow("masked") << int(QLineEdit::Password);
}

void tst_MaskedText::recorderHearsWithoutTheFilter()
{
    QFETCH(int, echo);
    AccessibilityRecorder recorder;
    QVERIFY(recorder.listening());
    QWidget window;
    auto* field = new QLineEdit(&window);
    field->setEchoMode(QLineEdit::EchoMode(echo));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::keyClicks(field, "Zq7");
    QCOMPARE(recorder.carrying(QStringLiteral("Z")).isEmpty(), false);
    QCOMPARE(recorder.carrying(QStringLiteral("7")).isEmpty(), false);
}

// A plain field keeps being heard with the filter in place.
void tst_MaskedText::plainFieldsStayHeard()
{
    AccessibilityRecorder recorder;
    QVERIFY(recorder.listening());
    MaskedField masked;
    auto* plain = new QLineEdit(&masked.window);
    QVERIFY(QTest::qWaitForWindowExposed(&masked.window));
    QTest::keyClicks(plain, "Zq7");
    QCOMPARE(recorder.carrying(QStringLiteral("Z")).isEmpty(), false);
    QTest::keyClicks(masked.field, "Wx");
    QVERIFY(recorder.carrying(QStringLiteral("Wx")).isEmpty());
}

// The window puts the filter in place: what the operator types into its
// password field is not heard, and is what the window sends.
void tst_MaskedText::windowSendsWhatWasTyped()
{
    AccessibilityRecorder recorder;
    QVERIFY(recorder.listening());
    WindowHarness h;
    typeText(h.w().ed_password, QString::fromLatin1("p\xe9w"));
    key(h.w().ed_password, Qt::Key_Left);
    QTest::keyClicks(h.w().ed_password, "&");
    QVERIFY(recorder.count(QAccessible::TextInserted, h.w().ed_password) > 0);
    const QStringList carrying = recorder.carrying(QString::fromLatin1("p\xe9w&"));
    QVERIFY2(carrying.isEmpty(), qPrintable(carrying.join(QLatin1String("; "))));
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    QTest::mouseClick(h.w().bt_inputsread, Qt::LeftButton);
    const QByteArray expected = "GET /input?PW=p\xe9&w&";
    QCOMPARE(WindowHarness::receive(peer, expected.size()), expected);
}

QTEST_MAIN(tst_MaskedText)
#include "tst_MaskedText.moc"
