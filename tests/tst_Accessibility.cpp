// What a screen reader is told about the main window: the name and role of
// every control, read through Qt's accessibility interfaces as an assistive
// technology bridge reads them, and the status line as it changes.
#include "support/AccessibilityRecorder.h"
#include "support/Loopback.h"
#include "support/WindowHarness.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLineEdit>

#include <set>

namespace {

struct Spoken {
    const char* object;
    const char* name;
    QAccessible::Role role;
};

// Field names come from their buddy labels and plain controls speak their
// captions; the captions that recur ("Read", "Clear", "Read all", "Polling")
// carry names of their own so that a listener can tell them apart.
const Spoken spokenControls[] = {
    {"cb_output0", "Output 0", QAccessible::CheckBox},
    {"cb_output1", "Output 1", QAccessible::CheckBox},
    {"cb_input0", "Input 0", QAccessible::CheckBox},
    {"cb_input1", "Input 1", QAccessible::CheckBox},
    {"bt_outputsread", "Read all outputs", QAccessible::Button},
    {"bt_inputsread", "Read all inputs", QAccessible::Button},
    {"cb_output_polling", "Poll outputs", QAccessible::CheckBox},
    {"cb_input_polling", "Poll inputs", QAccessible::CheckBox},
    {"ed_counter0", "Counter 0", QAccessible::EditableText},
    {"ed_counter1", "Counter 1", QAccessible::EditableText},
    {"bt_counterread0", "Read counter 0", QAccessible::Button},
    {"bt_counterread1", "Read counter 1", QAccessible::Button},
    {"bt_counterclear0", "Clear counter 0", QAccessible::Button},
    {"bt_counterclear1", "Clear counter 1", QAccessible::Button},
    {"bt_counterreadall", "Read both counters", QAccessible::Button},
    {"bt_counterclearall", "Clear both counters", QAccessible::Button},
    {"cb_counter_polling", "Poll counters", QAccessible::CheckBox},
    {"ed_interval", "Interval", QAccessible::EditableText},
    {"ed_ip", "IPAddress", QAccessible::EditableText},
    {"ed_port", "Port", QAccessible::EditableText},
    {"ed_password", "Password", QAccessible::EditableText},
    {"bt_connect", "Connect", QAccessible::Button},
    {"bt_disconnect", "Disconnect", QAccessible::Button},
};

// The status line's text, found the way a screen reader finds it: as the
// status bar's notification child.
QAccessibleInterface* statusText(QAccessibleInterface* bar)
{
    for (int i = 0; i < bar->childCount(); ++i)
        if (QAccessibleInterface* child = bar->child(i); child && child->role() == QAccessible::Notification)
            return child;
    return nullptr;
}

} // namespace

class tst_Accessibility : public QObject {
    Q_OBJECT
private slots:
    void controls_data();
    void controls();
    void everyControlIsListedOnce();
    void statusLine();
    void statusChangesAreAnnounced();
    void unconfirmedSwitchIsAnnounced();
    void outcomeOfAClickIsHeardLast_data();
    void outcomeOfAClickIsHeardLast();
};

void tst_Accessibility::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QAccessible::Role>("role");
    for (const Spoken& s : spokenControls) QTest::newRow(s.object) << QString::fromLatin1(s.name) << s.role;
}

void tst_Accessibility::controls()
{
    QFETCH(QString, name);
    QFETCH(QAccessible::Role, role);
    WindowHarness h;
    auto* widget = h.w().findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(widget);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(iface->role(), role);
}

// A control added to the form without a row above would go unchecked, and two
// controls with one name would sound alike.
void tst_Accessibility::everyControlIsListedOnce()
{
    WindowHarness h;
    std::set<QString> inForm;
    for (QWidget* w : h.w().findChildren<QWidget*>())
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)) inForm.insert(w->objectName());
    std::set<QString> listed;
    std::set<QString> names;
    for (const Spoken& s : spokenControls) {
        listed.insert(QString::fromLatin1(s.object));
        QVERIFY2(names.insert(QString::fromLatin1(s.name)).second, s.name);
    }
    QCOMPARE(QStringList(inForm.begin(), inForm.end()), QStringList(listed.begin(), listed.end()));
}

// The status line is read as its current text.
void tst_Accessibility::statusLine()
{
    WindowHarness h;
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(h.w().StatusBar1);
    QVERIFY(bar);
    QCOMPARE(bar->role(), QAccessible::StatusBar);
    QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Status"));
    QAccessibleInterface* text = statusText(bar);
    QVERIFY(text);
    QCOMPARE(text->text(QAccessible::Name), h.status());
    QVERIFY(!h.status().isEmpty());

    for (const QString& shown :
        {QStringLiteral("Connected to 127.0.0.1"), QStringLiteral("Error 111 - No Connection")}) {
        h.w().StatusBar1->setSimpleText(shown);
        QCOMPARE(text->text(QAccessible::Name), shown);
    }
}

// Every new status text is announced, wherever the focus is: the status
// text, a notification inside the status bar, is shown afresh with the new
// text as its name, which is what Orca speaks. A text that repeats (a second
// refused attempt) is announced again, and so is "no answer" and its end.
void tst_Accessibility::statusChangesAreAnnounced()
{
    WindowHarness h;
    QAccessibleInterface* text = statusText(QAccessible::queryAccessibleInterface(h.w().StatusBar1));
    QVERIFY(text);
    AccessibilityRecorder recorder;
    QVERIFY(recorder.listening());
    auto announced = [&] {
        QStringList names;
        for (const Heard& heard : recorder.heard())
            if (heard.type == QAccessible::ObjectShow && heard.object == text->object()) names << heard.name;
        return names;
    };

    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    QTRY_COMPARE(announced(), QStringList{"Connected to 127.0.0.1"});
    // The three reads of the connect go unanswered for 3 s, then one comes.
    QTRY_COMPARE_WITH_TIMEOUT(announced().size(), 2, 4000);
    peer->write(QByteArray("output;3\0input;0\0counter;1;2\0", 30));
    QTRY_COMPARE(announced().size(), 3);
    peer->close(); // the device ends the connection
    QTRY_COMPARE(announced().size(), 4);
    const quint16 refused = freePort();
    for (int attempt = 0; attempt < 2; ++attempt) {
        h.typeAndConnect("127.0.0.1", QString::number(refused));
        QTRY_COMPARE(announced().size(), 5 + attempt);
    }
    QCOMPARE(announced(),
        (QStringList{"Connected to 127.0.0.1", "Connected to 127.0.0.1 - no answer", "Connected to 127.0.0.1",
            "No Connection", "Error 111 - No Connection", "Error 111 - No Connection"}));
    QCOMPARE(text->text(QAccessible::Name), h.status());
}

// A switch that the device's read-backs do not confirm is announced as
// "no answer" is, and so is its end at the next switch.
void tst_Accessibility::unconfirmedSwitchIsAnnounced()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QAccessibleInterface* text = statusText(QAccessible::queryAccessibleInterface(w.StatusBar1));
    QVERIFY(text);
    AccessibilityRecorder recorder;
    QVERIFY(recorder.listening());
    auto announced = [&] {
        QStringList names;
        for (const Heard& heard : recorder.heard())
            if (heard.type == QAccessible::ObjectShow && heard.object == text->object()) names << heard.name;
        return names;
    };
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    // A device whose outputs stay off, whatever it is told.
    peer->write(QByteArray("output;0\0input;0\0counter;1;2\0", 30));
    connect(peer, &QTcpSocket::readyRead, peer, [peer] {
        for (qsizetype n = peer->readAll().count("GET /output"); n > 0; --n) peer->write(QByteArray("output;0\0", 9));
    });
    QTRY_COMPARE(w.cb_output0->checkState(), Qt::Unchecked);
    w.cb_output0->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w.cb_output0, Qt::Key_Space);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(), QString("Connected to 127.0.0.1 - output 0 stayed off"), 5000);
    QTRY_COMPARE(w.cb_output0->checkState(), Qt::PartiallyChecked);
    QTest::mouseClick(w.cb_output1, Qt::LeftButton);
    QTRY_COMPARE(announced(),
        (QStringList{
            "Connected to 127.0.0.1", "Connected to 127.0.0.1 - output 0 stayed off", "Connected to 127.0.0.1"}));
    QCOMPARE(text->text(QAccessible::Name), h.status());
}

void tst_Accessibility::outcomeOfAClickIsHeardLast_data()
{
    QTest::addColumn<QString>("click"); // with the focus on it, by Space
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("focus"); // where the focus ends
    QTest::addColumn<bool>("away");     // another window is active until the outcome has come
    for (bool away : {false, true}) {
        const char* meanwhile = away ? ", another window active meanwhile" : "";
        QTest::addRow("connect%s", meanwhile) << "bt_connect"
                                              << "Connected to 127.0.0.1"
                                              << "bt_disconnect" << away;
        QTest::addRow("disconnect%s", meanwhile) << "bt_disconnect"
                                                 << "No Connection"
                                                 << "bt_connect" << away;
        QTest::addRow("refused%s", meanwhile) << "refused"
                                              << "Error 111 - No Connection"
                                              << "bt_connect" << away;
    }
}

// An operator who presses Connect or Disconnect hears its outcome: the
// focus moves to the other button, not on into the password field (whose
// selected text a screen reader speaks), and the status is announced after
// the focus has moved, so that nothing cuts it short. When another window
// (a screen reader's, a notification) was active as the outcome came, the
// focus is on the other button once the window is active again.
void tst_Accessibility::outcomeOfAClickIsHeardLast()
{
    QFETCH(QString, click);
    QFETCH(QString, status);
    QFETCH(QString, focus);
    QFETCH(bool, away);
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTcpSocket* peer = nullptr;
    if (click == "bt_disconnect") {
        peer = h.connectToServer();
        QVERIFY(peer);
    }
    w.ed_ip->setText("127.0.0.1");
    w.ed_port->setText(QString::number(click == "refused" ? freePort() : h.listen()));
    QPushButton* button = click == "bt_disconnect" ? w.bt_disconnect : w.bt_connect;
    button->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), button);
    QAccessibleInterface* text = statusText(QAccessible::queryAccessibleInterface(w.StatusBar1));
    QVERIFY(text);
    QWidget other;
    if (away) {
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!w.isActiveWindow());
    }
    AccessibilityRecorder recorder;
    QVERIFY(recorder.listening());
    QTest::keyClick(button, Qt::Key_Space);
    QTRY_COMPARE(h.status(), status);
    QTRY_VERIFY(recorder.count(QAccessible::ObjectShow, text->object()) > 0);
    QTest::qWait(50);
    if (away) {
        QCOMPARE(w.focusWidget()->objectName(), focus);
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
    }
    QTRY_VERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    QStringList order; // focus changes and announcements, as heard
    for (const Heard& heard : recorder.heard()) {
        if (heard.type == QAccessible::Focus) order << "focus " + heard.object->objectName();
        if (heard.type == QAccessible::ObjectShow && heard.object == text->object()) order << "status " + heard.name;
    }
    // Back in the window, the screen reader speaks the focused button; the
    // announcement came while it was away.
    if (!away) QVERIFY2(!order.isEmpty() && order.last() == "status " + status, qPrintable(order.join(", ")));
    QVERIFY2(!order.join(",").contains("ed_password"), qPrintable(order.join(", ")));
}

QTEST_MAIN(tst_Accessibility)
#include "tst_Accessibility.moc"
