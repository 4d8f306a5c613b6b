#include "support/FakeDevice.h"
#include "support/Loopback.h"
#include "support/WindowHarness.h"

#include <QAccessible>
#include <QClipboard>
#include <QMimeData>
#include <QLabel>
#include <QStatusBar>
#include <QStyleOptionFrame>

#include <sys/socket.h>

// What tests of "no answer" give the window instead of its 3 s: still
// far above an answer's time on loopback, under load too.
constexpr std::chrono::milliseconds shortReplyTimeout{600};

class tst_Window : public QObject {
    Q_OBJECT
private slots:
    void layout_data();
    void layout();
    void tabOrderAndFocus();
    void opensInsideTheScreen();
    void initialState();
    void takesTheDesktopPalette();
    void errorReportTexts_data();
    void errorReportTexts();
    void oneBoxAtATime();

    void connectAndDisconnect();
    void deviceCloses();
    void refused();
    void resetWhileOpen();
    void emptyAddressDoesNothing();
    void repliesChangeTheWindow();
    void sameCounterKeepsSelection_data();
    void sameCounterKeepsSelection();
    void pressedButtonShowsPressed_data();
    void pressedButtonShowsPressed();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void enterConnects_data();
    void enterConnects();
    void malformedValueKeepsConnection();
    void burstIsReadInPieces();
    void statusKeepsAddressOfConnect();
    void statusNamesTheAddressOfTheAttempt();
    void replyEnds_data();
    void replyEnds();
    void splitRepliesReadWhole_data();
    void splitRepliesReadWhole();
    void ownTerminatorLearnt();
    void longCountersShowTheirFirstDigits_data();
    void longCountersShowTheirFirstDigits();
    void readingRule_data();
    void readingRule();
    void unknownUntilAnswered();
    void secondDeviceShowsNothingOfTheFirst();
    void switchConfirmedByTheDevice_data();
    void switchConfirmedByTheDevice();
    void switchUnconfirmedIsSaid();
    void onlyTheDeviceChanges_data();
    void onlyTheDeviceChanges();
    void noAnswerShownAndRestored();
    void noAnswerIsAboutTheKindsAsked_data();
    void noAnswerIsAboutTheKindsAsked();
    void badPortWhileAttemptPendingChangesNothing();
    void deviceThatStopsReading_data();
    void deviceThatStopsReading();
    void newConnectAbandonsPendingAttempt();
    void closingWindowRunsNoHandler();
};

void tst_Window::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    // Geometry is relative to the parent named in the row. The button bt_counterread0 at 312,16
    // inside gb_io at 8,8 therefore sits at 320,24 in the central widget.
    auto row = [](const char* name, const char* kind, const char* parent, int x, int y, int w, int h,
                   const char* text) {
        QTest::newRow(name) << QString(name) << QString(kind) << QString(parent) << QRect(x, y, w, h) << QString(text);
    };
    row("gb_io", "QGroupBox", "centralwidget", 8, 8, 433, 129, "Input/Output Control");
    row("lb_counter0", "QLabel", "gb_io", 184, 24, 46, 13, "Counter 0");
    row("lb_counter1", "QLabel", "gb_io", 184, 48, 46, 13, "Counter 1");
    row("lb_counterall", "QLabel", "gb_io", 184, 80, 50, 13, "Counter all");
    row("Label1", "QLabel", "gb_io", 184, 104, 35, 13, "Interval");
    row("cb_input0", "ReadOnlyCheckBox", "gb_io", 104, 24, 73, 17, "Input 0");
    row("cb_input1", "ReadOnlyCheckBox", "gb_io", 104, 48, 73, 17, "Input 1");
    row("cb_output0", "MouseUpCheckBox", "gb_io", 16, 24, 73, 17, "Output 0");
    row("cb_output1", "MouseUpCheckBox", "gb_io", 16, 48, 73, 17, "Output 1");
    row("ed_counter0", "ReadOnlyField", "gb_io", 240, 16, 65, 21, "0");
    row("ed_counter1", "ReadOnlyField", "gb_io", 240, 40, 65, 21, "0");
    row("bt_counterread0", "QPushButton", "gb_io", 312, 16, 49, 25, "Read");
    row("bt_counterread1", "QPushButton", "gb_io", 312, 40, 49, 25, "Read");
    row("bt_counterclear0", "QPushButton", "gb_io", 368, 16, 49, 25, "Clear");
    row("bt_counterclear1", "QPushButton", "gb_io", 368, 40, 49, 25, "Clear");
    row("bt_counterreadall", "QPushButton", "gb_io", 312, 72, 49, 25, "Read");
    row("bt_counterclearall", "QPushButton", "gb_io", 368, 72, 49, 25, "Clear");
    row("bt_inputsread", "QPushButton", "gb_io", 104, 72, 65, 25, "Read all");
    row("bt_outputsread", "QPushButton", "gb_io", 16, 72, 65, 25, "Read all");
    row("cb_output_polling", "QCheckBox", "gb_io", 16, 104, 65, 17, "Polling");
    row("cb_input_polling", "QCheckBox", "gb_io", 104, 104, 65, 17, "Polling");
    row("cb_counter_polling", "QCheckBox", "gb_io", 312, 104, 65, 17, "Polling");
    row("ed_interval", "QLineEdit", "gb_io", 240, 96, 65, 21, "250");
    row("gb_connection", "QGroupBox", "centralwidget", 8, 144, 433, 89, "Connection Control");
    row("Label2", "QLabel", "gb_connection", 16, 40, 48, 13, "IPAddress");
    row("lb_port", "QLabel", "gb_connection", 144, 40, 19, 13, "Port");
    row("lb_password", "QLabel", "gb_connection", 216, 40, 46, 13, "Password");
    row("ed_ip", "QLineEdit", "gb_connection", 16, 56, 121, 21, "");
    row("ed_port", "QLineEdit", "gb_connection", 144, 56, 65, 21, "80");
    row("bt_connect", "QPushButton", "gb_connection", 328, 24, 97, 25, "Connect");
    row("bt_disconnect", "QPushButton", "gb_connection", 328, 56, 97, 25, "Disconnect");
    row("ed_password", "QLineEdit", "gb_connection", 216, 56, 97, 21, "");
    // The status line is a child of the window itself, not of the central widget. Its top at 250
    // and height of 21 add up to the window's height of 271.
    row("StatusBar1", "StatusBar", "zarvo_ascii_client", 0, 250, 459, 21, "No Connection");
}

static QString textOf(QWidget* w)
{
    // Each kind of widget keeps its caption under another accessor. The casts also match
    // subclasses, so a ReadOnlyField is read as a QLineEdit and both kinds of check box as a
    // QAbstractButton. A widget of no listed kind gives an empty string.
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* s = qobject_cast<StatusBar*>(w)) return s->simpleText();
    return {};
}

// Width the caption needs, so that a clipped caption is caught.
static int captionWidth(QWidget* w)
{
    // The hint of a push button can be wider than its caption needs, so it would fail buttons that
    // clip nothing. The measured text plus 8 pixels stands in for it.
    if (auto* b = qobject_cast<QPushButton*>(w)) // a push button's hint has a floor of its own
        return b->fontMetrics().horizontalAdvance(b->text()) + 8;
    // For a check box the hint includes the indicator beside the text, which the text's own width
    // would leave out.
    return w->sizeHint().width();
}

void tst_Window::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    WindowHarness h;
    auto* w = h.w().findChild<QWidget*>(name);
    QVERIFY(w);
    // Compares the exact class name. A cast would also accept a subclass, and would not tell a
    // ReadOnlyCheckBox from a MouseUpCheckBox where only QCheckBox is asked for.
    QCOMPARE(w->metaObject()->className(), kind);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    QCOMPARE(textOf(w), text);
    if (qobject_cast<QLabel*>(w)) {
        // A label is placed as stored and sizes itself to its caption.
        QCOMPARE(w->pos(), geometry.topLeft());
        QCOMPARE(w->height(), geometry.height());
        // The width depends on the font the caption is drawn in, so the stored width is only a
        // lower bound, while position and height must match exactly.
        QVERIFY(w->width() >= geometry.width());
    } else {
        QCOMPARE(w->geometry(), geometry);
    }
    // Group boxes, line edits and the status line are left out, because their size hint says
    // nothing about whether a caption fits.
    if (!qobject_cast<QGroupBox*>(w) && !qobject_cast<QLineEdit*>(w) && !qobject_cast<StatusBar*>(w))
        QVERIFY2(captionWidth(w) <= w->width(), qPrintable(QString("caption needs %1 px").arg(captionWidth(w))));
    if (auto* box = qobject_cast<QCheckBox*>(w)) QVERIFY(!ticked(box));
}

// The window opens at the form's place when its frame fits there on the
// screen's available area, moved up and left just enough when it does
// not, and at the area's corner when it is larger; at any scale (CTest
// runs this at 1, 1.5 and 2, on screens of two sizes).
void tst_Window::opensInsideTheScreen()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect area = w.screen()->availableGeometry();
    const QRect frame = w.frameGeometry();
    const QPoint wanted = w.screen()->geometry().topLeft() + QPoint(257, 242);
    const QString where = QString("frame %1,%2 %3x%4 on %5,%6 %7x%8")
                              .arg(frame.x())
                              .arg(frame.y())
                              .arg(frame.width())
                              .arg(frame.height())
                              .arg(area.x())
                              .arg(area.y())
                              .arg(area.width())
                              .arg(area.height());
    qInfo("%s", qPrintable(where));
    const auto check = [&](int at, int size, int want, int first, int end, const char* axis) {
        if (size > end - first)
            QVERIFY2(at == first, qPrintable(QString("%1: larger than the area, not at its edge: ").arg(axis) + where));
        else if (want + size <= end)
            QVERIFY2(at == want, qPrintable(QString("%1: fits at the form's place, not there: ").arg(axis) + where));
        else
            QVERIFY2(at + size == end, qPrintable(QString("%1: not moved just inside: ").arg(axis) + where));
    };
    check(frame.x(), frame.width(), wanted.x(), area.left(), area.left() + area.width(), "x");
    check(frame.y(), frame.height(), wanted.y(), area.top(), area.top() + area.height(), "y");
    // Whatever the scale, the client area keeps the form's size.
    QCOMPARE(w.size(), QSize(459, 271));
}

void tst_Window::tabOrderAndFocus()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    // This order is not the one on screen: the inputs come before the outputs, and the password
    // after both connection buttons.
    const QStringList expected = {"cb_input0", "cb_input1", "cb_output0", "cb_output1", "ed_counter0", "ed_counter1",
        "bt_counterread0", "bt_counterread1", "bt_counterclear0", "bt_counterclear1", "bt_counterreadall",
        "bt_counterclearall", "bt_inputsread", "bt_outputsread", "cb_output_polling", "cb_input_polling",
        "cb_counter_polling", "ed_interval", "ed_ip", "ed_port", "bt_connect", "bt_disconnect", "ed_password"};
    // The focus chain is a ring that also holds widgets Tab never stops at, so those are skipped
    // by their focus policy. The walk ends after 23 names, or after 100 steps if too few turn up.
    // Disabled widgets count as well, since the policy does not depend on being enabled; the whole
    // input/output group is disabled here.
    QStringList chain;
    QWidget* at = w.cb_input0;
    for (int i = 0; i < 100 && chain.size() < expected.size(); ++i, at = at->nextInFocusChain())
        if (at->focusPolicy() & Qt::TabFocus) chain << at->objectName();
    QCOMPARE(chain, expected);

    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The first widgets of the chain are disabled without a connection, so the focus is expected
    // in the address field, where the operator starts. It arrives with the activation of the
    // window, hence the retry.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.ed_ip));
}

void tst_Window::initialState()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QCOMPARE(w.windowTitle(), QString("Zarvo ASCII Client"));
    QCOMPARE(w.size(), QSize(459, 271));
    QCOMPARE(w.pos(), QPoint(257, 242));
    QCOMPARE(h.status(), QString("No Connection"));
    QVERIFY(w.bt_connect->isEnabled());
    QVERIFY(!w.bt_disconnect->isEnabled());
    QVERIFY(!w.gb_io->isEnabled());
    QVERIFY(!w.cb_output0->isEnabled()); // everything in the group follows it
    // Before any device: the form's values, greyed with the group.
    for (QCheckBox* box : std::initializer_list<QCheckBox*>{w.cb_output0, w.cb_output1, w.cb_input0, w.cb_input1})
        QVERIFY2(box->checkState() == Qt::Unchecked && !box->isEnabled(), qPrintable(box->objectName()));
    QCOMPARE(w.ed_counter0->text(), QString("0"));
    QCOMPARE(w.ed_counter1->text(), QString("0"));
    QVERIFY(!w.ed_counter0->isEnabled() && !w.ed_counter1->isEnabled());
    QVERIFY(w.StatusBar1->isSizeGripEnabled());
    // Matches the 250 that the interval field shows at the start; the two have to agree before
    // anything is typed.
    QCOMPARE(w.timer_polling->interval(), 250u);
    QVERIFY(!w.ClientSocket1->active());
    // The port field already reads 80, yet the socket has no port of its own before a connect.
    QCOMPARE(w.ClientSocket1->port(), 0);
    QVERIFY(h.reports.empty());

    // Masked password, read back as typed.
    QCOMPARE(w.ed_password->echoMode(), QLineEdit::Password);
    // The ampersand marks a shortcut in Qt captions and also ends the password in a request line,
    // so it is worth checking that the field keeps it as typed.
    QTest::keyClicks(w.ed_password, "s3cr&t");
    QCOMPARE(w.ed_password->text(), QString("s3cr&t"));
    QVERIFY(!w.ed_password->displayText().contains("s3cr"));

    // Resizing keeps the groups in place; the status line follows the bottom edge.
    w.resize(700, 500);
    // A height of 500 less the 21 of the status line puts its top at 479. The move may come with a
    // later event, so it is waited for before the groups are compared.
    QTRY_COMPARE(w.StatusBar1->geometry(), QRect(0, 479, 700, 21));
    QCOMPARE(w.gb_io->geometry(), QRect(8, 8, 433, 129));
    QCOMPARE(w.gb_connection->geometry(), QRect(8, 144, 433, 89));
}

// Nothing in the window sets a colour or a style sheet, so every caption,
// field and disabled control takes the palette the desktop gives the
// application: a dark desktop theme gives a dark window.
void tst_Window::takesTheDesktopPalette()
{
    WindowHarness h;
    QVERIFY(qApp->styleSheet().isEmpty());
    QList<QWidget*> widgets = h.w().findChildren<QWidget*>();
    widgets << &h.w();
    for (QWidget* w : widgets) {
        // Qt sets this attribute on a widget that was given a palette of its own. Such a widget
        // would keep its colours when the application's palette changes.
        QVERIFY2(!w->testAttribute(Qt::WA_SetPalette), qPrintable(w->objectName()));
        QVERIFY2(w->styleSheet().isEmpty(), qPrintable(w->objectName()));
    }

    // The palette belongs to the whole application and outlives this test's window, so it is kept
    // here and put back at the end for the tests that follow.
    const QPalette light = QApplication::palette();
    QPalette dark;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::Window, QColor(0x35, 0x35, 0x35));
        dark.setColor(group, QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        dark.setColor(group, QPalette::Base, QColor(0x2d, 0x2d, 0x2d));
        dark.setColor(group, QPalette::Text, QColor(0xee, 0xee, 0xee));
        dark.setColor(group, QPalette::Button, QColor(0x45, 0x45, 0x45));
        dark.setColor(group, QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    }
    // Disabled text gets a grey of its own, distinct from the active one, so that the comparison
    // below can tell the two groups apart.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(0x91, 0x91, 0x91));
    QApplication::setPalette(dark);
    QCoreApplication::processEvents(); // Qt hands the new palette on through posted events
    // The style may adjust what it is given; what counts is that every widget
    // shows the application's palette, and that it is the dark one.
    const QPalette given = QApplication::palette();
    // Without these two checks the loop below would also pass if the application had ignored the
    // dark palette, because every widget would then agree with the old one.
    QCOMPARE(given.color(QPalette::Active, QPalette::Window), dark.color(QPalette::Active, QPalette::Window));
    QCOMPARE(given.color(QPalette::Disabled, QPalette::Text), dark.color(QPalette::Disabled, QPalette::Text));
    for (QWidget* w : std::as_const(widgets))
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Disabled})
            for (QPalette::ColorRole role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text,
                     QPalette::Button, QPalette::ButtonText})
                QVERIFY2(w->palette().color(group, role) == given.color(group, role),
                    qPrintable(QStringLiteral("%1: group %2, role %3 is %4")
                                   .arg(w->objectName())
                                   .arg(group)
                                   .arg(role)
                                   .arg(w->palette().color(group, role).name())));
    QApplication::setPalette(light);
}

void tst_Window::errorReportTexts_data()
{
    // The rows pin one rule: a full stop is added when the last character's code is above that of
    // the full stop itself. The slash (0x2f) gets one; the minus (0x2d), the exclamation mark and
    // the closing parenthesis do not, nor does a message already ending in a full stop (0x2e). An
    // empty message stays empty.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("letter") << "bad value"
                            << "bad value.";
    QTest::newRow("quote") << "'x' is not a valid integer value"
                           << "'x' is not a valid integer value.";
    QTest::newRow("full stop") << "done."
                               << "done.";
    QTest::newRow("digit") << "error 5"
                           << "error 5.";
    QTest::newRow("closing paren above") << "(x)"
                                         << "(x)"; // ")" is below "."
    QTest::newRow("exclamation") << "stop!"
                                 << "stop!";
    QTest::newRow("minus") << "a -"
                           << "a -";
    QTest::newRow("slash") << "a/"
                           << "a/.";
}

void tst_Window::errorReportTexts()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorReport::text(message), shown);
    // The title is the program's file name without directory, cut at its first full stop.
    QCOMPARE(ErrorReport::title(), QString("tst_Window"));
}

void tst_Window::oneBoxAtATime()
{
    // While a box is open (its nested event loop running), further failures
    // must not open boxes inside it.
    WindowHarness h;
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    int depth = 0, deepest = 0;
    // Runs while a report is up, in place of the operator who has not yet confirmed it. A report
    // opened from within would enter this function again and raise depth to 2, which deepest keeps
    // after depth has gone down again.
    h.onReport = [&] {
        deepest = std::max(deepest, ++depth);
        if (depth == 1) {
            for (int i = 0; i < 20; ++i) {
                // The explicit length of 6 takes in the closing NUL. Without it the array would
                // stop at the NUL and the device would never end its reply.
                peer->write(QByteArray("o;bad\0", 6));
                peer->flush();
                QTest::qWait(5);
            }
            // The value 3 has both output bits set. TCP keeps the order, so once output 0 is
            // ticked all the unreadable replies before it have been handled while the box was
            // still open.
            peer->write(QByteArray("o;3\0", 4));
            (void)QTest::qWaitFor([&] { return ticked(h.w().cb_output0); }, 5000);
        }
        --depth;
    };
    peer->write(QByteArray("o;bad\0", 6));
    QTRY_VERIFY(ticked(h.w().cb_output0));
    QCOMPARE(deepest, 1);
    // Of 21 unreadable replies only the first made a report; the 20 sent while its box was open
    // are neither shown inside it nor kept for afterwards.
    QCOMPARE(h.reports.size(), 1u);
    // Once confirmed, a failure of the operator's own gets its own box; the
    // device's next unreadable reply waits for its turn.
    h.onReport = nullptr;
    peer->write(QByteArray("i;bad\0", 6));
    h.typeInterval("x");
    QTRY_COMPARE(h.reports.size(), 2u);
    // Index 1 must be the operator's mistyped interval, although the device's unreadable reply was
    // written before it.
    QVERIFY2(h.reports[1].text.contains("'x'"), qPrintable(h.reports[1].text));
}

void tst_Window::connectAndDisconnect()
{
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    QTRY_COMPARE(h.status(), QString("Connected to 127.0.0.1"));
    QVERIFY(!w.bt_connect->isEnabled());
    QVERIFY(w.bt_disconnect->isEnabled());
    QVERIFY(w.gb_io->isEnabled());
    // The outputs and counter 1 answered; the inputs and counter 0 not.
    peer->write(QByteArray("output;1\0counter1;7\0", 20));
    QTRY_COMPARE(w.ed_counter1->text(), QString("7"));

    // The disconnect handler runs inside the click.
    QTest::mouseClick(w.bt_disconnect, Qt::LeftButton);
    // Compared at once, without a retry: an update that only came through the event loop after the
    // click would fail here.
    QCOMPARE(h.status(), QString("No Connection"));
    QVERIFY(!w.ClientSocket1->active());
    QVERIFY(w.bt_connect->isEnabled());
    QVERIFY(!w.bt_disconnect->isEnabled());
    QVERIFY(!w.gb_io->isEnabled());
    // What the device said last stays, greyed; what it never said, unknown.
    const auto states = [&w] {
        return QList<int>{w.cb_output0->checkState(), w.cb_output1->checkState(), w.cb_input0->checkState(),
            w.cb_input1->checkState()};
    };
    // A third state next to on and off stands for a value the device has not told. The counters
    // say the same with an empty field, which differs from the 0 shown before any connection.
    const int u = Qt::PartiallyChecked, on = Qt::Checked, off = Qt::Unchecked;
    QCOMPARE(states(), (QList<int>{on, off, u, u}));
    QCOMPARE(w.ed_counter0->text(), QString());
    QCOMPARE(w.ed_counter1->text(), QString("7"));
    QVERIFY(!w.cb_output0->isEnabled() && !w.ed_counter1->isEnabled());
    // The device's end learns of the close only through the event loop, so this one has to be
    // waited for.
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(h.reports.empty());
}

void tst_Window::deviceCloses()
{
    WindowHarness h;
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    // An orderly close by the device is no failure: the status carries no error number and nothing
    // is reported.
    peer->disconnectFromHost();
    QTRY_COMPARE(h.status(), QString("No Connection"));
    QVERIFY(h.w().bt_connect->isEnabled());
    QVERIFY(!h.w().gb_io->isEnabled());
    // The same window must be able to connect again after the device has gone, so the close has to
    // leave the socket ready for another attempt.
    QVERIFY(h.connectToServer());
    QTRY_COMPARE(h.status(), QString("Connected to 127.0.0.1"));
    QVERIFY(h.reports.empty());
}

void tst_Window::refused()
{
    WindowHarness h;
    // Nothing listens on the port that freePort() gives, so the system refuses the connection; on
    // Linux that is error 111, ECONNREFUSED.
    h.typeAndConnect("127.0.0.1", QString::number(freePort()));
    // The outcome is never reported inside the click.
    QCOMPARE(h.status(), QString("No Connection"));
    QTRY_COMPARE(h.status(), QString("Error 111 - No Connection"));
    QVERIFY(h.w().bt_connect->isEnabled());
    QVERIFY(!h.w().bt_disconnect->isEnabled());
    QVERIFY(!h.w().gb_io->isEnabled());
    QVERIFY(h.reports.empty());
    QVERIFY(h.connectToServer());
    QTRY_COMPARE(h.status(), QString("Connected to 127.0.0.1"));
}

void tst_Window::resetWhileOpen()
{
    WindowHarness h;
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    // Lingering switched on with a time of zero makes the close drop the connection with a reset
    // instead of the usual orderly end. It must be set before abort(), which closes the
    // descriptor.
    const linger hard{1, 0}; // close with a reset
    ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    peer->abort();
    // On Linux 104 is ECONNRESET. Unlike the orderly end in deviceCloses(), it puts the error
    // number in front of the status text.
    QTRY_COMPARE(h.status(), QString("Error 104 - No Connection"));
    QVERIFY(!h.w().ClientSocket1->active());
    QVERIFY(h.w().bt_connect->isEnabled());
    QVERIFY(!h.w().gb_io->isEnabled());
    QVERIFY(h.reports.empty());
}

void tst_Window::emptyAddressDoesNothing()
{
    WindowHarness h;
    // The server listens and the port typed is its own, so the empty address is the one thing that
    // can hold the attempt back.
    h.listen();
    h.typeAndConnect("", QString::number(h.server.serverPort()));
    QTest::qWait(200); // no attempt may follow
    QVERIFY(!h.server.hasPendingConnections());
    QCOMPARE(h.status(), QString("No Connection"));
    QVERIFY(h.reports.empty());
}

void tst_Window::repliesChangeTheWindow()
{
    // Output and input values are bit sets, with channel 0 in the lowest bit: output;3 ticks both
    // boxes, input;2 only input 1, and the final output;1 clears output 1 while output 0 stays.
    FakeDevice device(FakeDevice::connectReads()
        + QByteArrayList{"S: output;3\\0", "P", "S: input;2\\0", "P", "S: counter;17;4\\xe9\\0", "P",
            "S: counter0;5\\099\\0", "P", "S: output;1\\0"}); // a counter is shown only up to a NUL
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    // Each play() runs the script up to the next P, so one reply is out at a time and its effect
    // can be checked before the next one overwrites it.
    QVERIFY2(device.play(), device.mismatch().constData());
    QTRY_VERIFY(ticked(w.cb_output0) && ticked(w.cb_output1));
    QVERIFY(device.play());
    QTRY_VERIFY(!ticked(w.cb_input0) && ticked(w.cb_input1));
    QVERIFY(device.play());
    // The window shows a counter as text, one Latin-1 character per byte, and does not parse it as
    // a number: the byte 0xe9 appears as a letter after the 4.
    QTRY_COMPARE(w.ed_counter1->text(), QString::fromLatin1("4\xe9"));
    // One reply carries both counters. The old 17 is checked here because the next reply, for
    // counter 0 alone, replaces it.
    QCOMPARE(w.ed_counter0->text(), QString("17"));
    QVERIFY(device.play());
    QTRY_COMPARE(w.ed_counter0->text(), QString("5"));
    QVERIFY(device.play());
    QTRY_VERIFY(!ticked(w.cb_output1));
    QVERIFY(ticked(w.cb_output0));
    QVERIFY(h.reports.empty());
}

void tst_Window::sameCounterKeepsSelection_data()
{
    // The replies in these rows have no closing NUL; the test adds it together with the input
    // reply that follows.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected");
    QTest::newRow("same value") << QByteArray("counter0;1234") << "1234"
                                << "34";
    QTest::newRow("same value, both counters") << QByteArray("counter;1234;7") << "1234"
                                               << "34";
    QTest::newRow("new value") << QByteArray("counter0;1299") << "1299"
                               << "";
}

// An operator selecting a counter's digits while polling keeps the selection
// as long as the value stays; a new value replaces text and selection.
void tst_Window::sameCounterKeepsSelection()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);
    QFETCH(QString, selected);
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    peer->write(QByteArray("counter0;1234\0", 14));
    QTRY_COMPARE(w.ed_counter0->text(), QString("1234"));
    QTest::mouseClick(w.ed_counter0, Qt::LeftButton);
    // End puts the cursor after the last digit whatever spot the click hit, so two steps left with
    // Shift select exactly the 3 and the 4 of 1234.
    QTest::keyClick(w.ed_counter0, Qt::Key_End);
    QTest::keyClick(w.ed_counter0, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(w.ed_counter0, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(w.ed_counter0->selectedText(), QString("34"));
    // The input reply after it tells when the counter's has been applied.
    peer->write(reply + QByteArray("\0input;1\0", 9));
    QTRY_VERIFY(ticked(w.cb_input0));
    QCOMPARE(w.ed_counter0->text(), text);
    // Setting the same text again would already clear a selection in a line edit, so an unchanged
    // value must not be written to the field at all.
    QCOMPARE(w.ed_counter0->selectedText(), selected);
    QVERIFY(h.reports.empty());
}

void tst_Window::pressedButtonShowsPressed_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("push button") << "bt_outputsread";
    QTest::newRow("output box") << "cb_output0";
    QTest::newRow("polling box") << "cb_input_polling";
}

// The pressed look is painted once the press has been handled, and the
// button goes on painting afterwards.
void tst_Window::pressedButtonShowsPressed()
{
    QFETCH(QString, name);
    WindowHarness h;
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    auto* button = h.w().findChild<QAbstractButton*>(name);
    QVERIFY(button);
    // A window that is not on screen gets no paint events, and the counts below would stay at
    // zero.
    QVERIFY(QTest::qWaitForWindowExposed(&h.w()));
    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint) ++paints;
            // Returning false passes the event on, so the button still paints itself while it is
            // being counted.
            return false;
        }
    } counter;
    button->installEventFilter(&counter);
    QTest::mousePress(button, Qt::LeftButton);
    // Checked before any event loop runs: the button is down as soon as the press has been
    // handled, and the painting follows.
    QVERIFY(button->isDown());
    QTRY_VERIFY(counter.paints > 0);
    QVERIFY(button->updatesEnabled());
    // Starts the count afresh, so that a paint left over from the press is not taken for the one
    // that the release must bring.
    counter.paints = 0;
    QTest::mouseRelease(button, Qt::LeftButton);
    QTRY_VERIFY(counter.paints > 0);
    QVERIFY(!button->isDown());
}

void tst_Window::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QByteArray>("line"); // what the device gets
    const int none = Qt::NoModifier, keypad = Qt::KeypadModifier;
    QTest::newRow("Return, Read all outputs")
        << "bt_outputsread" << int(Qt::Key_Return) << none << QByteArray("GET /output?PW=&");
    QTest::newRow("keypad Enter, Read all inputs")
        << "bt_inputsread" << int(Qt::Key_Enter) << keypad << QByteArray("GET /input?PW=&");
    QTest::newRow("Return, Clear counter 1")
        << "bt_counterclear1" << int(Qt::Key_Return) << none << QByteArray("GET /counterclear1?PW=&");
    QTest::newRow("keypad Enter, Read both counters")
        << "bt_counterreadall" << int(Qt::Key_Enter) << keypad << QByteArray("GET /counter?PW=&");
}

// Enter and keypad Enter press the focused button as Space does; Enter in
// a field, or with Shift, still does nothing, and no button is a default.
void tst_Window::enterPressesTheFocusedButton()
{
    QFETCH(QString, name);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QByteArray, line);
    FakeDevice device(FakeDevice::connectReads() + QByteArrayList{"P", "C: " + line, "P", "C: " + line});
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY2(device.play(), device.mismatch().constData());
    QTRY_VERIFY(w.gb_io->isEnabled());
    for (QPushButton* button : w.findChildren<QPushButton*>())
        QVERIFY2(!button->isDefault() && !button->autoDefault(), qPrintable(button->objectName()));
    auto* button = w.findChild<QPushButton*>(name);
    QVERIFY(button);
    button->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(button->hasFocus());
    QTest::keyClick(button, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY2(device.play(), device.mismatch().constData());
    // Enter in a field and Shift+Enter on the button send nothing: the next
    // line the device gets is that of the click after them.
    for (QLineEdit* field : {w.ed_interval, w.ed_password, w.ed_ip}) {
        field->setFocus(Qt::TabFocusReason);
        QTest::keyClick(field, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    }
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key(key), Qt::ShiftModifier | Qt::KeyboardModifiers(modifiers));
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY2(device.play(), device.mismatch().constData());
    QCOMPARE(device.rest(), QByteArray());
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
    QVERIFY(h.reports.empty());
}

void tst_Window::enterConnects_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
}

// From the keyboard alone: type, Tab to Connect, Enter; then Enter on
// Disconnect, where the focus has gone.
void tst_Window::enterConnects()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    FakeDevice device(FakeDevice::connectReads());
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::keyClicks(w.ed_ip, "127.0.0.1");
    w.ed_port->selectAll();
    QTest::keyClicks(w.ed_port, QString::number(device.port()));
    QTest::keyClick(w.ed_port, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    w.bt_connect->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w.bt_connect, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY2(device.play(), device.mismatch().constData());
    QTRY_COMPARE(h.status(), QString("Connected to 127.0.0.1"));
    QTRY_VERIFY(w.bt_disconnect->hasFocus());
    QTest::keyClick(w.bt_disconnect, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(h.status(), QString("No Connection"));
    QVERIFY(h.reports.empty());
}

void tst_Window::malformedValueKeepsConnection()
{
    FakeDevice device(FakeDevice::connectReads() + QByteArrayList{"S: output;1x\\0", "P", "S: output;1\\0"});
    WindowHarness h;
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY(device.play());
    QTRY_COMPARE(h.reports.size(), 1u);
    // The report quotes the value alone, without the kind of reply in front of it, and the full
    // stop comes from ErrorReport::text().
    QCOMPARE(h.reports[0].text, QString("'1x' is not a valid integer value."));
    // No digit is picked out of a value that fails to parse: the 1 in 1x must not tick output 0.
    QCOMPARE(h.w().cb_output0->checkState(), Qt::PartiallyChecked); // as before the reply
    QVERIFY(h.w().ClientSocket1->active());
    QVERIFY(device.play());
    QTRY_VERIFY(ticked(h.w().cb_output0));
    // Still one report, so the bad reply left nothing behind that would spoil the good one after
    // it.
    QCOMPARE(h.reports.size(), 1u);
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
}

void tst_Window::burstIsReadInPieces()
{
    // More than one read's worth waiting at once: it is taken in several
    // reads, and the replies that a read cuts in two are still whole.
    WindowHarness h;
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    int reads = 0;
    QObject::connect(h.w().ClientSocket1, &ClientSocket::readyRead, [&] { ++reads; });
    QByteArray burst;
    // Each round adds 18 bytes, 5 digits and a NUL, which makes 24. With the 14 bytes of the last
    // reply the burst has 6000 * 24 + 14 = 144014 bytes, more than the 131072 of two 64 KiB reads.
    for (int i = 0; i < 6000; ++i)
        burst += QByteArray("output;3\0counter0;", 18) + QByteArray::number(10000 + i) + '\0';
    // The last reply serves as a marker: once counter 1 shows it, all 12000 replies before it have
    // been taken.
    burst += QByteArray("counter1;done\0", 14);
    QVERIFY(burst.size() > 2 * 64 * 1024);
    peer->write(burst);
    QVERIFY(peer->waitForBytesWritten(5000));
    QTRY_COMPARE(h.w().ed_counter1->text(), QString("done"));
    // The last round has i = 5999, so 10000 + 5999 remains; a reply lost or damaged at a cut near
    // the end would leave another value or a report.
    QCOMPARE(h.w().ed_counter0->text(), QString("15999"));
    QVERIFY(ticked(h.w().cb_output0) && ticked(h.w().cb_output1));
    // At 64 KiB a read, 144014 bytes need at least three. Fewer would mean that no reply was cut
    // and the test had shown nothing.
    QVERIFY(reads >= 3);
    QVERIFY(h.reports.empty());
}

void tst_Window::statusKeepsAddressOfConnect()
{
    WindowHarness h;
    QVERIFY(h.connectToServer());
    QTRY_COMPARE(h.status(), QString("Connected to 127.0.0.1"));
    // The address field stays open to editing during a connection, so the status line cannot
    // simply follow its text.
    QVERIFY(h.w().ed_ip->isEnabled());
    QTest::keyClicks(h.w().ed_ip, "9");
    QCOMPARE(h.w().ed_ip->text(), QString("127.0.0.19"));
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
}

void tst_Window::statusNamesTheAddressOfTheAttempt()
{
    // The field is edited while the attempt waits: the status names the
    // host the window is connected to, not the new text.
    WindowHarness h;
    h.typeAndConnect("127.0.0.1", QString::number(h.listen()));
    QTest::keyClicks(h.w().ed_ip, "9");
    QTRY_VERIFY(h.w().ClientSocket1->active());
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
}

void tst_Window::replyEnds_data()
{
    // What the device writes after the window's three reads on connect.
    QTest::addColumn<QByteArrayList>("script");
    QTest::addColumn<int>("outputs");      // the state both output boxes end in
    QTest::addColumn<QString>("counter0"); // empty: unknown, as on connect
    QTest::addColumn<QString>("report");   // the one report, or none
    const int unknown = Qt::PartiallyChecked, on = Qt::Checked;
    for (int gap : {50, 150, 1000}) {
        for (const char* end : {"\\0", "\\n", "\\r\\n"}) {
            QTest::addRow("tail %d ms late, %s", gap,
                end[1] == 'n'       ? "LF"
                    : end[1] == 'r' ? "CR LF"
                                    : "NUL")
                << QByteArrayList{"S: counter0;1200991", "W: " + QByteArray::number(gap), "S: " + QByteArray(end)}
                << unknown << "1200991"
                << "";
        }
    }
    QTest::newRow("value cut, 150 ms, LF") << QByteArrayList{"S: output;", "W: 150", "S: 3\\n"} << on << ""
                                           << "";
    QTest::newRow("foreign terminator still read") << QByteArrayList{"S: output;3#", "W: 250"} << on << ""
                                                   << "";
    QTest::newRow("foreign terminator, replies together")
        << QByteArrayList{"S: output;3#counter0;5#", "W: 250"} << on << "5"
        << "";
    QTest::newRow("a blank is no terminator")
        << QByteArrayList{"S: counter0;12 output;3 ", "W: 250", "X"} << unknown << ""
        << "";
    QTest::newRow("65 garbage bytes, one report")
        << QByteArrayList{"S: " + QByteArray(65, '#'), "W: 150", "S: ##\\0output;3\\0"} << on << ""
        << "the device sent more than 64 bytes without the end of a reply: '" + QString(65, '#') + "'";
    QTest::newRow("garbage escaped in the report") << QByteArrayList{"S: o;\\x1b[2J\\xff\\n"} << unknown << ""
                                                   << "'\\x1b[2J\\xff' is not a valid integer value.";
    QTest::newRow("4 MB reply, a short report")
        << QByteArrayList{"S: o;" + QByteArray(4000000, '7') + "\\n", "S: output;3\\0"} << on << ""
        << "the device sent more than 64 bytes without the end of a reply: 'o;" + QString(78, '7');
    QTest::newRow("closed in the middle") << QByteArrayList{"S: outp", "X"} << unknown << ""
                                          << "";
}

// The window shows a reply once it has ended, whatever way the connection
// cuts it, and the values the device sent, nothing in between. A report
// quotes the device's bytes escaped and cut.
void tst_Window::replyEnds()
{
    QFETCH(QByteArrayList, script);
    QFETCH(int, outputs);
    QFETCH(QString, report);
    FakeDevice device(FakeDevice::connectReads() + script);
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QStringList shown;
    for (QLineEdit* field : {w.ed_counter0, w.ed_counter1})
        connect(field, &QLineEdit::textChanged, this, [&shown](const QString& t) { shown << t; });
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY2(device.play(), device.mismatch().constData());
    if (script.last() == "X") QTRY_COMPARE(h.status(), QString("No Connection"));
    // A value waits for what shows it; a row that shows none, for as long
    // as a piece with a terminator of its own could wait.
    QFETCH(QString, counter0);
    if (outputs != Qt::PartiallyChecked)
        QTRY_COMPARE_WITH_TIMEOUT(int(w.cb_output1->checkState()), outputs, 5000);
    else if (!counter0.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(w.ed_counter0->text(), counter0, 5000);
    else if (!report.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(h.reports.size(), 1u, 5000);
    else if (script.last() != "X")
        QTest::qWait(ReplyReader::quietBeforeFirstTaking.count() + 200);
    QCOMPARE(int(w.cb_output0->checkState()), outputs);
    QCOMPARE(int(w.cb_output1->checkState()), outputs);
    QCOMPARE(w.ed_counter0->text(), counter0);
    for (const QString& t : std::as_const(shown))
        QVERIFY2(t.isEmpty() || t == w.ed_counter0->text(), qPrintable("shown on the way: " + t));
    if (report.isEmpty()) {
        QVERIFY2(h.reports.empty(), qPrintable(h.reports.empty() ? QString() : h.reports.front().text));
    } else {
        QCOMPARE(h.reports.size(), 1u);
        QVERIFY2(h.reports[0].text.startsWith(report), qPrintable(h.reports[0].text));
        QVERIFY2(h.reports[0].text.size() < 200, qPrintable(h.reports[0].text.left(300)));
    }
}

// What the window shows of the device: outputs, inputs (1, 0, or ? for
// unknown), then both counter texts.
static QString shownValues(Tzarvo_ascii_client& w)
{
    const auto state = [](const QCheckBox* box) {
        return box->checkState() == Qt::Checked ? '1' : box->checkState() == Qt::Unchecked ? '0' : '?';
    };
    return QString("o=%1%2 i=%3%4 c0='%5' c1='%6'")
        .arg(state(w.cb_output0))
        .arg(state(w.cb_output1))
        .arg(state(w.cb_input0))
        .arg(state(w.cb_input1))
        .arg(w.ed_counter0->text(), w.ed_counter1->text());
}

void tst_Window::splitRepliesReadWhole_data()
{
    // What the device writes after the window's three reads on connect.
    QTest::addColumn<QByteArrayList>("script");
    QTest::addColumn<QString>("shown");
    // One lost segment on a 600 ms link: the rest comes 1.2 s later.
    QTest::newRow("counters cut after a comma")
        << QByteArrayList{"S: counter;1,", "W: 1200", "S: 234;7\\0"} << "o=?? i=?? c0='1,234' c1='7'";
    QTest::newRow("outputs cut after a blank")
        << QByteArrayList{"S: output; ", "W: 1200", "S: 3\\0"} << "o=11 i=?? c0='' c1=''";
    QTest::newRow("counter cut after a full stop")
        << QByteArrayList{"S: counter1;2.", "W: 1200", "S: 5\\0"} << "o=?? i=?? c0='' c1='2.5'";
    QTest::newRow("counter cut after a byte no reply has ended on")
        << QByteArrayList{"S: counter0;4#", "W: 1200", "S: 2\\0"} << "o=?? i=?? c0='4#2' c1=''";
    // A device with its own terminator that closes at once: what it said
    // before the close is shown, the first reply too.
    QTest::newRow("own terminator, closed 50 ms after answering")
        << QByteArrayList{"S: output;3#input;1#counter;5;7#", "W: 50", "X"} << "o=11 i=10 c0='5' c1='7'";
    QTest::newRow("closed after a cut reply")
        << QByteArrayList{"S: output;3\\0counter;5;7", "W: 50", "X"} << "o=11 i=?? c0='' c1=''";
}

// A reply that the network split is shown whole once its rest has come,
// with nothing of it shown on the way and no report.
void tst_Window::splitRepliesReadWhole()
{
    QFETCH(QByteArrayList, script);
    QFETCH(QString, shown);
    FakeDevice device(FakeDevice::connectReads() + script);
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    QStringList texts;
    for (QLineEdit* field : {w.ed_counter0, w.ed_counter1})
        connect(field, &QLineEdit::textChanged, this, [&texts](const QString& t) { texts << t; });
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY2(device.play(), device.mismatch().constData());
    if (script.last() == "X") {
        QTRY_COMPARE(h.status(), QString("No Connection"));
        QCOMPARE(shownValues(w), shown);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(shownValues(w), shown, 5000);
        QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
    }
    for (const QString& t : std::as_const(texts))
        QVERIFY2(t.isEmpty() || t == w.ed_counter0->text() || t == w.ed_counter1->text(),
            qPrintable("shown on the way: " + t));
    QVERIFY2(h.reports.empty(), qPrintable(h.reports.empty() ? QString() : h.reports.front().text));
}

// A device that ends its replies with a byte of its own is understood:
// its first reply once a quiet longer than a lost segment's has passed,
// and every later one soon, as that byte has ended a reply.
void tst_Window::ownTerminatorLearnt()
{
    FakeDevice device(FakeDevice::connectReads()
        + QByteArrayList{"S: output;1#input;2#counter;3;4#", "P", "C: GET /input?PW=&", "S: input;1#"});
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY2(device.play(), device.mismatch().constData());
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(shownValues(w), QString("o=10 i=01 c0='3' c1='4'"), 5000);
    QVERIFY2(clock.elapsed() >= 1200, qPrintable(QString::number(clock.elapsed())));
    QTest::mouseClick(w.bt_inputsread, Qt::LeftButton);
    clock.restart();
    QVERIFY2(device.play(), device.mismatch().constData());
    QTRY_COMPARE_WITH_TIMEOUT(shownValues(w), QString("o=10 i=10 c0='3' c1='4'"), 1000);
    QVERIFY(h.reports.empty());
}

// How many pixels differ between two images of one size; all of them when
// the sizes differ.
static qsizetype differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size()) return qsizetype(a.width()) * a.height() + 1;
    qsizetype differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) ++differing;
    return differing;
}

void tst_Window::longCountersShowTheirFirstDigits_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("counter0");
    QTest::addColumn<QString>("counter1");
    QTest::newRow("11 and 20 digits") << QByteArray("counter;12345678901;18446744073709551615\\0") << "12345678901"
                                      << "18446744073709551615";
    QTest::newRow("10 digits, 32 bits") << QByteArray("counter;4294967295;7\\0") << "4294967295"
                                        << "7";
}

// A counter text too wide for its field is painted from its first
// character with a cut mark, never as its last digits (a shorter number),
// at the form's width and a wider one; the whole text stays in text(), the
// tooltip and what assistive technology reads. Compared, as painted, with a
// plain line edit of the same place that holds just what must be seen.
void tst_Window::longCountersShowTheirFirstDigits()
{
    QFETCH(QByteArray, reply);
    FakeDevice device(FakeDevice::connectReads() + QByteArrayList{"S: " + reply});
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY2(device.play(), device.mismatch().constData());
    QFETCH(QString, counter0);
    QFETCH(QString, counter1);
    QTRY_COMPARE(w.ed_counter1->text(), counter1);
    QCOMPARE(w.ed_counter0->text(), counter0);
    QLineEdit plain(w.gb_io);
    plain.setReadOnly(true);
    plain.show();
    // Connected at two widths, then greyed after a Disconnect, with what the
    // device said last.
    const QList<int> widths{65, 90, 65};
    for (qsizetype at = 0; at < widths.size(); ++at) {
        const int width = widths[at];
        if (at == 2) {
            QTest::mouseClick(w.bt_disconnect, Qt::LeftButton);
            QVERIFY(!w.gb_io->isEnabled() && !plain.isEnabled());
        }
        for (ReadOnlyField* field : {w.ed_counter0, w.ed_counter1}) {
            const QString whole = field->text();
            field->resize(width, field->height());
            plain.setGeometry(field->geometry());
            // What fits of it: Qt's own elision of the whole text.
            const QFontMetrics metrics(field->font());
            QStyleOptionFrame frame;
            frame.initFrom(&plain);
            frame.lineWidth = plain.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, &plain);
            // The line edit's contents, less the 2 pixels it keeps either side.
            const int room = plain.style()->subElementRect(QStyle::SE_LineEditContents, &frame, &plain).width() - 4;
            QString seen = whole;
            if (metrics.horizontalAdvance(whole) > room) {
                seen = metrics.elidedText(whole, Qt::ElideRight, room);
                QVERIFY2(seen.endsWith(QChar(0x2026)) && seen.size() > 3 && whole.startsWith(seen.chopped(1)),
                    qPrintable(seen));
            }
            plain.setText(seen);
            plain.setCursorPosition(0);
            const QImage painted = field->grab().toImage();
            const QImage expected = plain.grab().toImage();
            // At a fractional scale a line edit places its glyphs a fraction
            // of a pixel apart from a painter's text: a few pixels of
            // antialiasing may differ; another digit differs in dozens.
            if (differingPixels(painted, expected) > painted.width() * painted.height() / 200) {
                const QString where = QDir::temp().filePath(QString("counter-%1-%2").arg(width).arg(whole));
                painted.save(where + "-painted.png");
                expected.save(where + "-expected.png");
                QFAIL(qPrintable(
                    QString("'%1' at %2 px is not painted as '%3' (%4-*.png)").arg(whole).arg(width).arg(seen, where)));
            }
            QCOMPARE(field->toolTip(), seen == whole ? QString() : whole);
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(field);
            QVERIFY(read);
            QCOMPARE(read->text(QAccessible::Value), whole);
        }
    }
    QVERIFY(h.reports.empty());
}

void tst_Window::readingRule_data()
{
    // The reading rule, as the README says it, row by row.
    QTest::addColumn<QByteArray>("reply"); // ended by a NUL
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("report"); // the one box, or none
    const auto row = [](const char* name, const char* reply, const char* shown, const char* report = "") {
        QTest::newRow(name) << QByteArray(reply) << QString(shown) << QString(report);
    };
    row("outputs, leading blanks", "output;  3", "o=11 c0='' c1=''");
    row("outputs, a sign", "output;+2", "o=01 c0='' c1=''");
    row("outputs, $ hex", "o;$3", "o=11 c0='' c1=''");
    row("outputs, 0X hex", "output;0X1", "o=10 c0='' c1=''");
    row("outputs, a blank after", "output;3 ", "o=?? c0='' c1=''", "'3 ' is not a valid integer value.");
    row("outputs, too large", "output;4294967296", "o=?? c0='' c1=''", "'4294967296' is not a valid integer value.");
    row("outputs, no ;", "output3", "o=?? c0='' c1=''", "'output3' is not a valid integer value.");
    row("outputs, empty", "output;", "o=?? c0='' c1=''", "'' is not a valid integer value.");
    row("counters, letters and a sign", "counter;abc;-5", "o=?? c0='abc' c1='-5'");
    row("counter 0, hex", "counter0;0x1F", "o=?? c0='0x1F' c1=''");
    row("counter 1, a blank", "counter1; 7", "o=?? c0='' c1=' 7'");
    row("counters, a comma", "counter;1,234;7", "o=?? c0='1,234' c1='7'");
    row("counter, another byte 8", "counterX5", "o=?? c0='' c1=''");
    row("counter, shorter than 8 bytes", "count;5", "o=?? c0='' c1=''");
    row("upper-case O", "Output;3", "o=?? c0='' c1=''");
    row("upper-case C", "Counter;1;2", "o=?? c0='' c1=''");
}

// What each reply shows, and which open a box. An inputs reply after it
// is the sign that it has been read.
void tst_Window::readingRule()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, shown);
    QFETCH(QString, report);
    FakeDevice device(FakeDevice::connectReads() + QByteArrayList{"S: " + reply + "\\0input;3\\0"});
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY2(device.play(), device.mismatch().constData());
    QTRY_VERIFY(ticked(w.cb_input0) && ticked(w.cb_input1));
    QCOMPARE(shownValues(w).remove(" i=11"), shown);
    QCOMPARE(h.reports.size(), report.isEmpty() ? 0u : 1u);
    if (!report.isEmpty()) QCOMPARE(h.reports[0].text, report);
}

void tst_Window::unknownUntilAnswered()
{
    // With a P before each reply, one group is answered at a time, and the groups not yet answered
    // can be seen to stay unknown.
    FakeDevice device(FakeDevice::connectReads("pw")
        + QByteArrayList{"P", "S: output;1\\0", "P", "S: input;2\\0", "P", "S: counter;5;6\\0"});
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    // Typed before the connect, since the three reads sent on connecting already carry the
    // password, and the script compares them.
    QTest::keyClicks(w.ed_password, "pw");
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY2(device.play(), device.mismatch().constData()); // the three reads, once each
    const auto states = [&w] {
        return QList<int>{w.cb_output0->checkState(), w.cb_output1->checkState(), w.cb_input0->checkState(),
            w.cb_input1->checkState()};
    };
    const int u = Qt::PartiallyChecked, on = Qt::Checked, off = Qt::Unchecked;
    QCOMPARE(states(), (QList<int>{u, u, u, u}));
    QCOMPARE(w.ed_counter0->text(), QString());
    QCOMPARE(w.ed_counter1->text(), QString());
    QVERIFY(device.play());
    QTRY_COMPARE(states(), (QList<int>{on, off, u, u}));
    QVERIFY(device.play());
    QTRY_COMPARE(states(), (QList<int>{on, off, off, on}));
    QCOMPARE(w.ed_counter0->text(), QString());
    QVERIFY(device.play());
    QTRY_COMPARE(w.ed_counter1->text(), QString("6"));
    QCOMPARE(w.ed_counter0->text(), QString("5"));
    QTest::qWait(100);
    // rest() gives what the device received beyond its script. Anything here would be a request
    // sent again although the answer was only slow.
    QCOMPARE(device.rest(), QByteArray()); // nothing read twice
    QVERIFY(h.reports.empty());
}

void tst_Window::secondDeviceShowsNothingOfTheFirst()
{
    FakeDevice first(FakeDevice::connectReads() + QByteArrayList{"S: output;3\\0input;3\\0counter;5;6\\0"});
    // The second device takes the reads and answers none, so any value on screen after the change
    // could only come from the first.
    FakeDevice second(FakeDevice::connectReads());
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    h.typeAndConnect("127.0.0.1", QString::number(first.port()));
    QVERIFY(first.play());
    QTRY_COMPARE(w.ed_counter1->text(), QString("6"));
    QVERIFY(ticked(w.cb_output0) && ticked(w.cb_output1) && ticked(w.cb_input0) && ticked(w.cb_input1));
    QTest::mouseClick(w.bt_disconnect, Qt::LeftButton);
    h.typeAndConnect("127.0.0.1", QString::number(second.port()));
    QVERIFY(second.play());
    // The group is enabled when the connection has come up, and by then the old values must
    // already have given way to unknown.
    QTRY_VERIFY(w.gb_io->isEnabled());
    for (QCheckBox* box : std::initializer_list<QCheckBox*>{w.cb_output0, w.cb_output1, w.cb_input0, w.cb_input1})
        QVERIFY2(box->checkState() == Qt::PartiallyChecked, qPrintable(box->objectName()));
    QCOMPARE(w.ed_counter0->text(), QString());
    QCOMPARE(w.ed_counter1->text(), QString());
}

void tst_Window::switchConfirmedByTheDevice_data()
{
    // After the switch line: what the device does, how output 0 ends, and
    // the status then.
    QTest::addColumn<QByteArrayList>("answer");
    QTest::addColumn<int>("output0");
    QTest::addColumn<bool>("readFirst"); // the outputs are read just before the switch
    QTest::addColumn<QString>("status");
    const QByteArray read = "C: GET /output?PW=&";
    const QString connected = "Connected to 127.0.0.1";
    // The read-back follows the switch's answer at once, and is shown.
    QTest::newRow("answers the switch, the read-back confirms")
        << QByteArrayList{"S: output;1\\0", read, "S: output;1\\0"} << int(Qt::Checked) << false << connected;
    QTest::newRow("answers the switch late")
        << QByteArrayList{"W: 300", "S: output;1\\0", read, "S: output;1\\0"} << int(Qt::Checked) << false << connected;
    QTest::newRow("wrong password: nothing answered")
        << QByteArrayList{} << int(Qt::PartiallyChecked) << false << connected + " - no answer";
    // The answer to the read before the switch tells what was: still unknown.
    QTest::newRow("the read before answered, then the switch")
        << QByteArrayList{"S: output;0\\0", "W: 300", "S: output;1\\0", read, "S: output;1\\0"} << int(Qt::Checked)
        << true << connected;
}

// A switch that the device does not confirm is not shown as done.
void tst_Window::switchConfirmedByTheDevice()
{
    QFETCH(QByteArrayList, answer);
    QFETCH(int, output0);
    QFETCH(bool, readFirst);
    QFETCH(QString, status);
    const QByteArrayList before = readFirst ? QByteArrayList{"C: GET /output?PW=&"} : QByteArrayList{};
    FakeDevice device(FakeDevice::connectReads() + QByteArrayList{"S: output;0\\0", "P"} + before
        + QByteArrayList{"C: GET /outputaccess0?PW=&State=ON&"} + answer);
    WindowHarness h(shortReplyTimeout);
    Tzarvo_ascii_client& w = h.w();
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY(device.play());
    QTRY_COMPARE(w.cb_output0->checkState(), Qt::Unchecked);
    // Until the device answers, both outputs are unknown.
    QList<int> shown;
    connect(w.cb_output0, &QCheckBox::stateChanged, this, [&shown](int state) { shown << state; });
    if (readFirst) QTest::mouseClick(w.bt_outputsread, Qt::LeftButton);
    QTest::mouseClick(w.cb_output0, Qt::LeftButton);
    QCOMPARE(w.cb_output0->checkState(), Qt::PartiallyChecked);
    QCOMPARE(w.cb_output1->checkState(), Qt::PartiallyChecked);
    QVERIFY2(device.play(), device.mismatch().constData());
    QTRY_COMPARE(int(w.cb_output0->checkState()), output0);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(), status, 4000);
    QCOMPARE(shown.first(), int(Qt::PartiallyChecked));
    QCOMPARE(shown.size(), output0 == Qt::PartiallyChecked ? 1 : 2);
    // An unanswered switch is not read back; a confirmed one is read once.
    QCOMPARE(device.rest(), QByteArray());
    QVERIFY(h.reports.empty());
}

// A switch whose read-backs show the output as it was: the status says so
// after its connection text, and both outputs are unknown again, until the
// next switch.
void tst_Window::switchUnconfirmedIsSaid()
{
    unsigned outputs = 0;
    FakeDevice device(FakeDevice::answering([&](const QByteArray& line) -> QByteArray {
        if (line.startsWith("GET /outputaccess1?")) {
            outputs = line.contains("State=ON") ? 2 : 0; // output 1 follows; output 0 never does
            return "output;" + QByteArray::number(outputs);
        }
        if (line.startsWith("GET /output")) return "output;" + QByteArray::number(outputs);
        if (line.startsWith("GET /input?")) return "input;0";
        if (line.startsWith("GET /counter?")) return "counter;0;0";
        return {};
    }));
    WindowHarness h(shortReplyTimeout);
    Tzarvo_ascii_client& w = h.w();
    QVERIFY(h.connectToDevice(device.port()));
    QTRY_COMPARE(w.cb_output0->checkState(), Qt::Unchecked);
    QTest::mouseClick(w.cb_output0, Qt::LeftButton);
    // Its answer, then the read-backs, show output 0 off...
    QTRY_COMPARE(w.cb_output0->checkState(), Qt::Unchecked);
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
    // ... until the Exchange gives up on it.
    QTRY_COMPARE_WITH_TIMEOUT(h.status(), QString("Connected to 127.0.0.1 - output 0 stayed off"), 5000);
    QCOMPARE(w.cb_output0->checkState(), Qt::PartiallyChecked);
    QCOMPARE(w.cb_output1->checkState(), Qt::PartiallyChecked);
    // It was read again more than once, and less than every few ms.
    const qsizetype reads = device.requests().count("GET /output?PW=&");
    QVERIFY2(reads >= 3 && reads <= 12, qPrintable(QString::number(reads)));
    // The next switch ends it, and its confirmation shows.
    QTest::mouseClick(w.cb_output1, Qt::LeftButton);
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
    QTRY_COMPARE(w.cb_output1->checkState(), Qt::Checked);
    QCOMPARE(w.cb_output0->checkState(), Qt::Unchecked);
    QVERIFY(h.reports.empty());
}

void tst_Window::onlyTheDeviceChanges_data()
{
    QTest::addColumn<QString>("name");
    // Selects the branch of the test that tries to change the widget; delete has no branch of its
    // own and falls to the last one.
    QTest::addColumn<QString>("how");
    QTest::newRow("input 0, click") << "cb_input0"
                                    << "click";
    QTest::newRow("input 1, space") << "cb_input1"
                                    << "space";
    QTest::newRow("input 0, assistive toggle") << "cb_input0"
                                               << "assistive";
    QTest::newRow("input 1, assistive toggle, unknown") << "cb_input1"
                                                        << "assistive";
    QTest::newRow("counter 0, typing") << "ed_counter0"
                                       << "type";
    QTest::newRow("counter 1, delete") << "ed_counter1"
                                       << "delete";
    QTest::newRow("counter 0, paste") << "ed_counter0"
                                      << "paste";
    QTest::newRow("counter 1, cut") << "ed_counter1"
                                    << "cut";
    QTest::newRow("counter 0, undo") << "ed_counter0"
                                     << "undo";
    QTest::newRow("counter 1, drop") << "ed_counter1"
                                     << "drop";
    QTest::newRow("counter 0, assistive set text") << "ed_counter0"
                                                   << "assistive text";
    QTest::newRow("counter 1, assistive edits") << "ed_counter1"
                                                << "assistive edits";
    QTest::newRow("counter 0, the line edit's own slots") << "ed_counter0"
                                                          << "slots";
}

// Input boxes and counter fields show what the device said: no click, key
// or assistive action changes them, yet they take the focus and a screen
// reader reads them.
void tst_Window::onlyTheDeviceChanges()
{
    QFETCH(QString, name);
    QFETCH(QString, how);
    // The row is recognised by its name, so renaming it in the data has to be matched here.
    // Otherwise its inputs would be answered and the unknown state would go untested.
    const bool unknown = QTest::currentDataTag() == QLatin1String("input 1, assistive toggle, unknown");
    // The inputs answered, both on; or not answered, so unknown.
    FakeDevice device(FakeDevice::connectReads()
        + (unknown ? QByteArrayList{"S: counter;5;6\\0"} : QByteArrayList{"S: input;3\\0", "S: counter;5;6\\0"}));
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY(device.play());
    // The counter reply is the last one sent, so the inputs, where they are answered, are in place
    // as well.
    QTRY_COMPARE(w.ed_counter1->text(), QString("6"));
    auto* widget = w.findChild<QWidget*>(name);
    QVERIFY(widget);
    QVERIFY(widget->focusPolicy() & Qt::TabFocus);
    widget->setFocus();
    QCOMPARE(QApplication::focusWidget(), widget);
    // Exactly one of the two pointers is set, depending on the row, and the later checks choose
    // their branch by it.
    const auto* box = qobject_cast<QCheckBox*>(widget);
    auto* field = qobject_cast<QLineEdit*>(widget);
    const int before = box ? int(box->checkState()) : 0;
    const QString text = field ? field->text() : QString();
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(access);
    if (how == "click") {
        QTest::mouseClick(widget, Qt::LeftButton);
    } else if (how == "space") {
        QTest::keyClick(widget, Qt::Key_Space);
    } else if (how == "assistive") {
        // No toggle is offered, and one asked for all the same does nothing,
        // nor does the button's own toggle() that Qt's would call.
        QVERIFY(access->actionInterface());
        QVERIFY(!access->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        access->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        static_cast<QCheckBox*>(widget)->toggle();
    } else if (how == "type") {
        QTest::keyClicks(widget, "999");
    } else if (how == "paste") {
        QGuiApplication::clipboard()->setText("999");
        QTest::keyClick(widget, Qt::Key_V, Qt::ControlModifier);
    } else if (how == "cut") {
        // Without a selection a cut has nothing to take, and the check would pass for the wrong
        // reason.
        QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(widget, Qt::Key_X, Qt::ControlModifier);
    } else if (how == "undo") {
        QTest::keyClick(widget, Qt::Key_Z, Qt::ControlModifier);
    } else if (how == "drop") {
        QMimeData data;
        data.setText("999");
        const QPoint at = widget->rect().center();
        // The events are sent straight to the widget, with no real drag. The enter comes first, as
        // in a real drag, and the drop follows even if the enter was refused.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &drop);
    } else if (how == "assistive text") {
        access->setText(QAccessible::Value, "99999999");
    } else if (how == "assistive edits") {
        // The checks below demand that no such interface is offered. If one ever is, these edits
        // also show whether it can change the value.
        if (QAccessibleEditableTextInterface* edit = access->editableTextInterface()) {
            edit->insertText(0, "9");
            edit->deleteText(0, 1);
            edit->replaceText(0, 1, "8");
        }
    } else if (how == "slots") {
        // Calls the public slots directly, past the key handling, where a field that only ignores
        // keys would still be changed.
        field->selectAll();
        field->insert("999");
        field->undo();
        field->clear();
    } else {
        QTest::keyClick(widget, Qt::Key_End);
        QTest::keyClick(widget, Qt::Key_Backspace);
    }
    if (box) {
        QCOMPARE(int(box->checkState()), before);
        // What a screen reader is told must agree with the box on screen, the unknown state
        // included, which it knows as mixed.
        QCOMPARE(access->state().checked, before == Qt::Checked);
        QCOMPARE(access->state().checkStateMixed, before == Qt::PartiallyChecked);
        QVERIFY(access->state().readOnly && access->state().focusable);
        QCOMPARE(access->text(QAccessible::Name), box->text());
    } else {
        QCOMPARE(field->text(), text);
        QVERIFY(access->state().readOnly && !access->state().editable && access->state().focusable);
        QVERIFY(!access->editableTextInterface());
        QCOMPARE(access->text(QAccessible::Value), text);
        QCOMPARE(access->textInterface()->text(0, access->textInterface()->characterCount()), text);
    }
    // Gives a request that one of the actions might have caused the time to reach the device.
    QTest::qWait(50);
    QCOMPARE(device.rest(), QByteArray()); // nothing sent
}

void tst_Window::noAnswerShownAndRestored()
{
    // The three reads of the connect go unanswered; late answers come, one
    // kind after the other, and only the last brings the status back.
    FakeDevice device(
        FakeDevice::connectReads() + QByteArrayList{"P", "S: output;3\\0", "S: input;1\\0", "P", "S: counter;1;2\\0"});
    WindowHarness h(shortReplyTimeout);
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY(device.play());
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(h.status(), QString("Connected to 127.0.0.1 - no answer"), 4000);
    QVERIFY2(clock.elapsed() >= shortReplyTimeout.count() - 50, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(h.w().cb_output0->checkState(), Qt::PartiallyChecked); // values keep their state
    QVERIFY(device.play());
    QTRY_VERIFY(ticked(h.w().cb_output0) && ticked(h.w().cb_input0));
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1 - no answer")); // the counters still unanswered
    QVERIFY(device.play());
    QTRY_COMPARE(h.status(), QString("Connected to 127.0.0.1"));
    QVERIFY(h.reports.empty());
}

void tst_Window::noAnswerIsAboutTheKindsAsked_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("perRequest"); // to every request, or every 100 ms
    QTest::addColumn<QString>("status");
    const QString noAnswer = "Connected to 127.0.0.1 - no answer";
    QTest::newRow("zzz every 100 ms") << QByteArray("zzz\0", 4) << false << noAnswer;
    // Its input replies to the other requests are unasked: its answers to
    // the inputs cannot be told from them.
    QTest::newRow("input;1 to every request")
        << QByteArray("input;1\0", 8) << true << noAnswer + " - sends input replies nobody asked for";
    QTest::newRow("an output reply every 100 ms, no request answered") << QByteArray("x;3\0", 4) << false << noAnswer;
}

// Bytes that answer nothing asked do not keep the status at "Connected":
// after a reply timeout of unanswered outputs and counters it says "no
// answer", and it stays so, steadily, for two more, while the device goes
// on the same way and the window polls all three groups.
void tst_Window::noAnswerIsAboutTheKindsAsked()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, perRequest);
    QFETCH(QString, status);
    WindowHarness h(shortReplyTimeout);
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    QTimer every100ms;
    if (perRequest) {
        peer->write(reply + reply + reply); // the three reads of the connect
        connect(peer, &QTcpSocket::readyRead, peer, [peer, reply] {
            for (qsizetype n = peer->readAll().count("GET "); n > 0; --n) peer->write(reply);
        });
    } else {
        connect(&every100ms, &QTimer::timeout, peer, [peer, reply] { peer->write(reply); });
        every100ms.start(100);
    }
    Tzarvo_ascii_client& w = h.w();
    h.typeInterval("50");
    for (QCheckBox* box : {w.cb_output_polling, w.cb_input_polling, w.cb_counter_polling})
        QTest::mouseClick(box, Qt::LeftButton);
    QStringList statuses;
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(h.status(), status, 4500);
    QVERIFY2(clock.elapsed() >= shortReplyTimeout.count() - 50, qPrintable(QString::number(clock.elapsed())));
    (void)QTest::qWaitFor(
        [&] {
            if (statuses.isEmpty() || statuses.last() != h.status()) statuses << h.status();
            return false;
        },
        int(2 * shortReplyTimeout.count()));
    QCOMPARE(statuses, QStringList{status});
    QVERIFY(h.reports.empty());
}

void tst_Window::badPortWhileAttemptPendingChangesNothing()
{
    WindowHarness h;
    h.typeAndConnect("127.0.0.1", QString::number(h.listen()));
    // Before the attempt has come through: another address, a port that fails.
    h.typeAndConnect("127.0.0.5", "x");
    // The bad port is reported inside the second click, before the first attempt is touched; that
    // attempt then completes and the status keeps its address, not 127.0.0.5.
    QCOMPARE(h.reports.size(), 1u);
    QTRY_VERIFY(h.w().ClientSocket1->active());
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
}

// Whether every byte the device got belongs to a whole line of `lines`;
// the number of lines in `whole`.
static QString notWhole(const QByteArray& got, const QByteArrayList& lines, qsizetype& whole)
{
    // Walks over the bytes from line to line. With the single line "GET /input?PW=k&" of 16 bytes
    // and the input "GET /input?PW=k&GET /in", the first round moves on to 16 and counts one line,
    // and the second finds no match and names byte 16.
    qsizetype at = 0;
    whole = 0;
    while (at < got.size()) {
        qsizetype length = 0;
        // The piece compared is cut to what is left, so a line broken off at the end is shorter
        // than any whole one and does not match.
        for (const QByteArray& line : lines)
            if (QByteArrayView(got).sliced(at, std::min(line.size(), got.size() - at)) == line) length = line.size();
        // Stopping here also keeps the loop from running for ever, since a length of 0 would not
        // move it on.
        if (length == 0)
            return QString("not a whole line at byte %1: %2").arg(at).arg(QString::fromLatin1(got.mid(at, 40)));
        at += length;
        ++whole;
    }
    return {};
}

void tst_Window::deviceThatStopsReading_data()
{
    QTest::addColumn<int>("stallMs");
    // Beyond the socket's buffers: lines wait, then are dropped whole.
    QTest::newRow("1.5 s") << 1500;
    // Beyond the 12 s that a silent device is given: its TCP still answers
    // the window probes, so it is no dead device and stays connected.
    QTest::newRow("30 s") << 30000;
}

// A device that stops reading while the window polls at 1 ms: every byte
// that reaches it belongs to a whole line, and it stays connected however
// long it takes, as long as its TCP answers.
void tst_Window::deviceThatStopsReading()
{
    QFETCH(int, stallMs);
    WindowHarness h;
    Tzarvo_ascii_client& w = h.w();
    // Makes each request more than 2000 bytes long, so the buffers between window and device fill
    // quickly and the window soon has to deal with lines it cannot send.
    const QString password(2000, QChar('k'));
    w.ed_password->setText(password);
    // It takes the connection and then reads nothing until drain().
    FakeDevice::Options small;
    // A small receive buffer on the device's side lets the stall reach the window sooner.
    small.receiveBuffer = 4096;
    FakeDevice device({"P"}, small);
    h.typeAndConnect("127.0.0.1", QString::number(device.port()));
    QVERIFY(device.play());
    QTRY_VERIFY(w.ClientSocket1->active());
    int ticks = 0;
    // Each tick asks for up to three lines, one for each group polled, which gives the number to
    // compare the received lines with.
    connect(w.timer_polling, &Timer::timeout, this, [&ticks] { ++ticks; });
    h.typeInterval("1");
    for (QCheckBox* box : {w.cb_output_polling, w.cb_input_polling, w.cb_counter_polling})
        QTest::mouseClick(box, Qt::LeftButton);
    QEventLoop polling; // qWait would sleep between its rounds of events
    QTimer::singleShot(stallMs, &polling, &QEventLoop::quit);
    polling.exec();
    w.ed_interval->setText("0");
    QVERIFY2(w.ClientSocket1->active(), qPrintable(h.status()));

    // Now read it all: the rest waiting on the window's side follows.
    const QByteArray got = device.drain();
    const QByteArray pw = password.toLatin1();
    qsizetype whole = 0;
    const QString broken = notWhole(
        got, {"GET /output?PW=" + pw + "&", "GET /input?PW=" + pw + "&", "GET /counter?PW=" + pw + "&"}, whole);
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
    // The buffers were full: many of the lines were dropped.
    QVERIFY2(whole < 3 * ticks / 2, qPrintable(QString("%1 lines of %2 ticks").arg(whole).arg(ticks)));
    // The first three lines can be the reads of the connect, so more than that shows that polling
    // got lines through as well.
    QVERIFY(whole > 3);
    QVERIFY(w.ClientSocket1->active());
    QVERIFY(h.reports.empty());
}

void tst_Window::newConnectAbandonsPendingAttempt()
{
    // A second click before the first attempt has come through starts over
    // with the fields of that moment; the first attempt leaves no trace.
    WindowHarness h;
    const quint16 refusedPort = freePort();
    h.typeAndConnect("127.0.0.1", QString::number(refusedPort));
    QVERIFY(h.connectToServer());
    QTRY_COMPARE(h.status(), QString("Connected to 127.0.0.1"));
    // Gives a late refusal of the first attempt the chance to arrive; it must not overwrite the
    // status of the second.
    QCoreApplication::processEvents();
    QCOMPARE(h.status(), QString("Connected to 127.0.0.1"));
    QVERIFY(h.reports.empty());
}

void tst_Window::closingWindowRunsNoHandler()
{
    WindowHarness h;
    QTcpSocket* peer = h.connectToServer();
    QVERIFY(peer);
    int disconnects = 0;
    QObject::connect(h.w().ClientSocket1, &ClientSocket::disconnected, [&] { ++disconnects; });
    // Destroys the window with the connection still open. A handler running at that point would
    // work on widgets that are already being taken down, so the socket must close without emitting
    // disconnected.
    h.window.reset();
    QCOMPARE(disconnects, 0);
    // The connection itself must still be closed, and the device's end sees that once events are
    // handled.
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
}

QTEST_MAIN(tst_Window)
#include "tst_Window.moc"
