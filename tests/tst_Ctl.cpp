// zarvo-ctl run as a script runs it: the built program as a separate
// process, its exit code, stdout and stderr read, against the simulated
// device or a small listener of this test, over loopback.

#include "support/FakeDevice.h"
#include "support/Loopback.h"
#include "support/Simulator.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "&" and "=" are the request's own separators, and a blank ends a word in
// a shell: each must travel as it is.
const QByteArray password = "s3&cr= t";

// An upper bound, not a pause: the waits that use it return as soon as their condition holds, so a
// generous value costs time only in a run that fails. Tests that must show a prompt end pass their
// own smaller limit or read a clock.
constexpr int runMs = 15000;

// Output is gathered here over several calls. Reading from the process consumes what it read, so
// one process needs one Result, handed to each wait in turn; a fresh one would lack the earlier
// lines and make the line counts wrong.
struct Result {
    // Stays -1 when the program never started. The other failures of the harness are negative too,
    // -1 for a crash and -100 for a run that did not end, so none of them can equal an exit code
    // from 0 to 5 that a test expects.
    int code = -1;
    QByteArray out, err;
};

// Runs zarvo-ctl to its end. "%PORT%" and "%PW%" in the arguments and in
// the environment stand for the device's port and the password. None of the
// caller's ZARVO_ variables leak in.
class Ctl {
public:
    // `output`, when given, is the descriptor its stdout gets instead of a pipe of this test.
    Ctl(const QStringList& args, quint16 port, const QStringList& env = {}, int output = -1)
    {
        // The inherited variables are stripped before the test's own are inserted. In the other
        // order the loop would also remove the ZARVO_ values a test passes. Removing while looping
        // works because keys() hands out a list of its own.
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString& name : e.keys())
            if (name.startsWith("ZARVO_")) e.remove(name);
        for (const QString& assignment : env) {
            // Splits at the first "=", so a value may hold more of them, and "ZARVO_HOST=" gives a
            // variable that is set but empty, which is not the same case as one that is unset.
            // Placeholders are expanded in the value only.
            const qsizetype at = assignment.indexOf('=');
            e.insert(assignment.left(at), expand(assignment.mid(at + 1), port));
        }
        QStringList expanded;
        for (const QString& a : args) expanded << expand(a, port);
        process.setProcessEnvironment(e);
        // Runs in the child between fork and exec, after QProcess has set up the standard
        // channels, so it replaces the pipe that QProcess put on stdout. dup2 also leaves
        // close-on-exec off on the new descriptor, so an O_CLOEXEC pipe still reaches the program,
        // as its stdout. It has to be set before start().
        if (output >= 0) process.setChildProcessModifier([output] { ::dup2(output, STDOUT_FILENO); });
        // The words go to the program as a list, with no shell between, so "&", "=" and blanks in
        // an expanded argument need no quoting. The constructor only begins the start: started()
        // tells whether it worked.
        process.start(CTL_PATH, expanded);
    }
    // A failed QVERIFY returns from the test function at once, so a watch without a limit may
    // still be running here. It is killed and waited for, so that it neither outlives its test nor
    // keeps talking to a device of the next one.
    ~Ctl()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(Simulator::waitMs);
        }
    }

    static QString expand(QString text, quint16 port)
    {
        return text.replace("%PORT%", QString::number(port)).replace("%PW%", QString::fromUtf8(password));
    }

    // Has to hold before a test uses the process id for a signal or a /proc path, since without a
    // started process there is no id to use.
    bool started() { return process.waitForStarted(Simulator::waitMs); }

    // The event loop runs meanwhile, so that a listener of this test answers.
    bool finish(Result& r, int ms = runMs)
    {
        // On a timeout the method returns before it reads anything, so the Result keeps its
        // earlier content and code, and the process is left running for the destructor to kill.
        const bool ended = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms);
        if (!ended) return false;
        // Appended, not assigned: waitForLines and waitForError may have taken the first part
        // already. Reading only after the process has ended makes the text complete.
        r.out += process.readAllStandardOutput();
        r.err += process.readAllStandardError();
        // CrashExit has the value 1, so a process ended by a signal yields -1 and cannot pass for
        // a normal exit with some code.
        r.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -process.exitStatus();
        return true;
    }

    // Waits for `times` lines on stdout.
    bool waitForLines(Result& r, int times, int ms = runMs)
    {
        // The count is over everything gathered in the Result, not over what is new since the
        // call. After waitForLines(r, 1), a call with 4 wants three lines more, not four. If the
        // program ends early the wait still runs its full time and then returns false.
        return QTest::qWaitFor(
            [&] {
                // Both channels are read at each check although only one decides. What the other
                // said is then there for the failure message, and for later checks on the same
                // Result.
                r.out += process.readAllStandardOutput();
                r.err += process.readAllStandardError();
                return r.out.count('\n') >= times;
            },
            ms);
    }
    bool waitForError(Result& r, const QByteArray& text, int ms = runMs)
    {
        // The text is looked for in all of stderr gathered so far, so a message that came earlier
        // satisfies the wait at once. To wait for a later event, a test has to pass words that
        // only that event produces, such as the length of the next pause.
        return QTest::qWaitFor(
            [&] {
                r.out += process.readAllStandardOutput();
                r.err += process.readAllStandardError();
                return r.err.contains(text);
            },
            ms);
    }

    // Open to the tests, which write the password to it, close its input, and take its id for
    // signals and for paths under /proc.
    QProcess process;
};

QString why(const Result& r)
{
    // The two output texts go in through one arg() call, which fills %2 and %3 in a single pass.
    // With one call each, a "%3" printed by the program would be taken for a place marker.
    return QString("exit %1\nstdout: %2\nstderr: %3")
        .arg(r.code)
        .arg(QString::fromUtf8(r.out), QString::fromUtf8(r.err));
}

// Whatever zarvo-ctl printed, the password is not in it.
#define VERIFY_NO_PASSWORD(r)                                                                                          \
    QVERIFY2(!(r).out.contains(password) && !(r).err.contains(password), qPrintable("password printed: " + why(r)))

// The shape for a command that ends by itself. A start that fails returns code -1, a run past the
// limit -100. The input channel is closed even when there is nothing to write, so a program that
// reads its password from standard input meets the end instead of waiting for more.
Result run(const QStringList& args, quint16 port, const QStringList& env = {}, const QByteArray& input = {})
{
    Result r;
    Ctl ctl(args, port, env);
    if (!ctl.started()) return r;
    ctl.process.write(input);
    ctl.process.closeWriteChannel();
    if (!ctl.finish(r)) r.code = -100;
    return r;
}

// Replies as the device sends them by default: each ended by a NUL.
QByteArray nulEnded(const QByteArrayList& replies)
{
    // The terminator is added as a char. As a string literal, "\0" would count as empty text and
    // add nothing. For example {"input;1", "output;2"} gives 8 + 9 = 17 bytes, two whole replies
    // in one block.
    QByteArray all;
    for (const QByteArray& reply : replies) all += reply + '\0';
    return all;
}

// The port stays a placeholder here because the tables are built before a device exists; Ctl fills
// it in when the program starts. Test functions with a local variable named device have to call
// this one as ::device().
QStringList device()
{
    return {"--host", "127.0.0.1", "--port", "%PORT%"};
}

// A device of this test: answers every request with `reply`, or closes the
// connection when `reply` is empty.
FakeDevice::Options listener(const QByteArray& reply, const QByteArray& address = "127.0.0.1")
{
    // A piece is a pause in ms, the bytes, and whether to close afterwards. An empty reply
    // therefore becomes one piece that sends nothing and closes. The lambda holds its own copy of
    // the reply, since it is called long after this function has returned.
    FakeDevice::Options o;
    o.password = password;
    o.address = address;
    o.answer = [reply](const QByteArray&) { return QList<FakeDevice::Piece>{{0, reply, reply.isEmpty()}}; };
    return o;
}

using Pieces = QList<FakeDevice::Piece>;

// The scripted devices the tables name: each sends `onAccept` first, then
// answers each request with the pieces its script gives, each after its
// pause.
std::unique_ptr<FakeDevice> scripted(const QByteArray& name)
{
    // Built with a length, because a literal "\0" converts to an empty QByteArray and the replies
    // below would then go out without their end.
    const QByteArray nul(1, '\0');
    // Turns an answer function and an optional greeting into a running device with the common
    // password. The arguments are moved into the options, which the device takes over, so nothing
    // in it refers back to this function.
    const auto device = [](FakeDevice::Answer answer, QByteArray onAccept = {}) {
        FakeDevice::Options o;
        o.password = password;
        o.answer = std::move(answer);
        o.onAccept = std::move(onAccept);
        return std::make_unique<FakeDevice>(std::move(o));
    };
    // For devices that give one fixed reply to each request, whatever was asked. The reply is
    // copied into the inner lambda, which outlives the call.
    const auto each = [](QByteArray reply) { return [reply](const QByteArray&) { return Pieces{{0, reply}}; }; };
    // Greeting and answer carry different values so that the output shows which was taken: the
    // greeting's 3 would print input0=1 input1=1, the answer's 0 prints input0=0 input1=0.
    if (name == "greets")
        // A reply of its own on accept, and another when asked.
        return device(each("input;0" + nul), "input;3" + nul);
    // The greeting holds the outputs, the inputs and both counters. Its output;3 is of the kind
    // that the test asks about, and would print output0=1 output1=1 if it were taken for the
    // answer.
    if (name == "greets with every kind")
        return device(each("output;0" + nul), "output;3" + nul + "input;3" + nul + "counter;99;99" + nul);
    if (name == "acknowledges twice")
        // Says "switched" twice, but does not switch.
        return device([nul](const QByteArray& request) {
            // Only the switch request has "outputaccess" in its path; the read-back asks for plain
            // "output" and gets 0. Both copies of the acknowledgement go out in one piece, so the
            // second is already there when the read-back is asked.
            return request.contains("outputaccess") ? Pieces{{0, "output;1" + nul + "output;1" + nul}}
                                                    : Pieces{{0, "output;0" + nul}};
        });
    if (name == "byte by byte")
        return device([nul](const QByteArray&) {
            Pieces pieces;
            // The reply is 8 bytes with its NUL, one every 60 ms, so it is whole only after 480
            // ms. A reader that gave up at a short gap between pieces would fail here.
            for (char c : "input;2" + nul) pieces << FakeDevice::Piece{60, QByteArray(1, c)};
            return pieces;
        });
    // The second half comes a full second after the first, past the 500 ms timeout of the row that
    // uses this device, so the reader is left holding the fragment "inp".
    if (name == "pieces 1 s apart")
        return device([nul](const QByteArray&) { return Pieces{{0, "inp"}, {1000, "ut;2" + nul}}; });
    if (name == "misreads once") {
        // The third answer cannot be read; the others can.
        auto answered = std::make_shared<int>(0);
        // The count sits behind a shared pointer, so that copies of the answer function share it
        // and it runs on over a new connection. Answers 1 and 2 read "output;1", the third
        // "output;x", and from the fourth on, after the reconnect, "output;1" again.
        return device([answered, nul](const QByteArray&) {
            return Pieces{{0, (++*answered == 3 ? "output;x" : "output;1") + nul}};
        });
    }
    if (name == "floods another kind")
        // Answers every request with a stream of input;1 for 1 s, each
        // piece ending inside a reply: the deadline always finds one cut.
        return device([nul](const QByteArray&) {
            // On the wire this is "in", then 100 times "put;1", NUL and "in", so each piece
            // completes one reply and begins the next. At 10 ms a piece it lasts about 1 s, twice
            // the 500 ms timeout it is used with.
            Pieces pieces{{0, "in"}};
            for (int i = 0; i < 100; ++i) pieces << FakeDevice::Piece{10, "put;1" + nul + "in"};
            return pieces;
        });
    if (name == "answers with '#', then closes")
        // Its own terminator, and the connection closed 50 ms after the
        // answer: before the 1.3 s quiet that would take it, and before any
        // read-back.
        return device([](const QByteArray&) { return Pieces{{0, "output;1#"}, {50, {}, true}}; });
    // The counterpart of the "#" device: here the NUL ends the reply at once, and the close finds
    // no reply still waiting for its end.
    if (name == "answers, then closes")
        return device([nul](const QByteArray&) { return Pieces{{0, "output;1" + nul}, {50, {}, true}}; });
    if (name == "another kind") return device(each("counter0;5" + nul));
    // Of the kind asked, properly ended, but far too long to repeat: 6 bytes of "input;", 100000
    // digits and the NUL. The row that uses it checks that the message quotes only a short part.
    if (name == "100000 digits") return device(each("input;" + QByteArray(100000, '1') + nul));
    // A name the script does not know gives no device. The tests check the pointer before they ask
    // for the port, so a misspelt name in a table fails there instead of crashing.
    return nullptr;
}

// Anchored at both ends: exactly three digits of milliseconds and a closing Z, so neither local
// time with an offset nor whole seconds would match.
const QRegularExpression utcTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");

} // namespace

// Qt Test finds the slots by name and pairs x_data with x: the first fills a table, the second
// runs once for each row. There are no data members, so a row depends on nothing from the row
// before; each builds its own device and its own process. A new test needs its slot declared here,
// and its table slot must bear the exact name with _data.
class tst_Ctl : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void greetingQuietOutlastsConnectTimeout_data();
    void greetingQuietOutlastsConnectTimeout();
    void passwordSources_data();
    void passwordSources();
    void failures_data();
    void failures();
    void usageErrors_data();
    void usageErrors();
    void passwordLineLength_data();
    void passwordLineLength();
    void helpAndVersion_data();
    void helpAndVersion();
    void trace();
    void traceSaysWhatHappened_data();
    void traceSaysWhatHappened();
    void traceKeepsTheZone();
    void traceMasksPiecesOfThePassword_data();
    void traceMasksPiecesOfThePassword();
    void passwordStaysSecret_data();
    void passwordStaysSecret();
    void watchLines_data();
    void watchLines();
    void watchEndsOnSignal_data();
    void watchEndsOnSignal();
    void watchAfterTheDeviceRestarts_data();
    void watchAfterTheDeviceRestarts();
    void unresolvedName();
    void silentNameServer_data();
    void silentNameServer();
    void everyAddress_data();
    void everyAddress();
    void writeErrors_data();
    void writeErrors();
    void closedStandardError();
    void stoppedDeviceIsNotBack();
    void watchGoesOnAfterABadRound();
    void watchFindsACloseInItsPause_data();
    void watchFindsACloseInItsPause();
    void notDumpable();
    void completion_data();
    void completion();
};

void tst_Ctl::answers_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QStringList>("simFlags");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("state"); // the device's own "state:" line afterwards
    // Instead of the simulated device, when set: a listener's reply (on ::1
    // after "[::1]"), or "script:" and the name of a scripted device.
    QTest::addColumn<QByteArray>("listenerReply");

    // "%PW%" is replaced only when the process is started, so the tables and the row names never
    // hold the password itself.
    const QStringList pw{"ZARVO_PASSWORD=%PW%"};
    const QStringList d = device();
    // The state that answers() sets before each run against the simulator. inputs=2 is a bit mask:
    // bit 0 is input0, off, and bit 1 is input1, on. A row whose command changes nothing expects
    // this same state afterwards.
    const QByteArray start = "outputs=0 inputs=2 counter0=17 counter1=4";
    QTest::newRow("get outputs") << d + QStringList{"get", "outputs"} << pw << QStringList{}
                                 << QByteArray("output0=0 output1=0\n") << start << QByteArray();
    QTest::newRow("get inputs") << d + QStringList{"get", "inputs"} << pw << QStringList{}
                                << QByteArray("input0=0 input1=1\n") << start << QByteArray();
    // Asking for one counter prints that one alone, while "counters" prints both on one line.
    QTest::newRow("get counter0") << d + QStringList{"get", "counter0"} << pw << QStringList{}
                                  << QByteArray("counter0=17\n") << start << QByteArray();
    QTest::newRow("get counter1") << d + QStringList{"get", "counter1"} << pw << QStringList{}
                                  << QByteArray("counter1=4\n") << start << QByteArray();
    QTest::newRow("get counters") << d + QStringList{"get", "counters"} << pw << QStringList{}
                                  << QByteArray("counter0=17 counter1=4\n") << start << QByteArray();
    // In JSON the outputs and inputs are booleans and the counters numbers, where the text form
    // writes 0 and 1 for the switches.
    QTest::newRow("--json get outputs") << d + QStringList{"--json", "get", "outputs"} << pw << QStringList{}
                                        << QByteArray("{\"output0\":false,\"output1\":false}\n") << start
                                        << QByteArray();
    QTest::newRow("--json get inputs") << d + QStringList{"--json", "get", "inputs"} << pw << QStringList{}
                                       << QByteArray("{\"input0\":false,\"input1\":true}\n") << start << QByteArray();
    QTest::newRow("--json get counter1") << d + QStringList{"--json", "get", "counter1"} << pw << QStringList{}
                                         << QByteArray("{\"counter1\":4}\n") << start << QByteArray();
    QTest::newRow("--json get counters") << d + QStringList{"--json", "get", "counters"} << pw << QStringList{}
                                         << QByteArray("{\"counter0\":17,\"counter1\":4}\n") << start << QByteArray();
    // The answer shows both outputs, not just the one switched. In the device's own state output1
    // is bit 1, hence outputs=2.
    QTest::newRow("set output1 on") << d + QStringList{"set", "output1", "on"} << pw << QStringList{}
                                    << QByteArray("output0=0 output1=1\n")
                                    << QByteArray("outputs=2 inputs=2 counter0=17 counter1=4") << QByteArray();
    // Switching off what is already off changes nothing in the device and still counts as done:
    // the state line stays as it was and the exit code is 0.
    QTest::newRow("set output0 off") << d + QStringList{"set", "output0", "off"} << pw << QStringList{}
                                     << QByteArray("output0=0 output1=0\n") << start << QByteArray();
    QTest::newRow("--json set output0 on") << d + QStringList{"--json", "set", "output0", "on"} << pw << QStringList{}
                                           << QByteArray("{\"output0\":true,\"output1\":false}\n")
                                           << QByteArray("outputs=1 inputs=2 counter0=17 counter1=4") << QByteArray();
    // The other counter keeps its 4 in the device, which a clear that wiped both would not leave.
    // The output names only the counter that was cleared.
    QTest::newRow("clear counter0") << d + QStringList{"clear", "counter0"} << pw << QStringList{}
                                    << QByteArray("counter0=0\n")
                                    << QByteArray("outputs=0 inputs=2 counter0=0 counter1=4") << QByteArray();
    QTest::newRow("clear counter1") << d + QStringList{"clear", "counter1"} << pw << QStringList{}
                                    << QByteArray("counter1=0\n")
                                    << QByteArray("outputs=0 inputs=2 counter0=17 counter1=0") << QByteArray();
    QTest::newRow("--json clear counters") << d + QStringList{"--json", "clear", "counters"} << pw << QStringList{}
                                           << QByteArray("{\"counter0\":0,\"counter1\":0}\n")
                                           << QByteArray("outputs=0 inputs=2 counter0=0 counter1=0") << QByteArray();
    // How the replies end and arrive: framed as the window frames them.
    QTest::newRow("LF ends replies") << d + QStringList{"get", "counters"} << pw << QStringList{"--terminator", "lf"}
                                     << QByteArray("counter0=17 counter1=4\n") << start << QByteArray();
    QTest::newRow("CR LF ends replies") << d + QStringList{"set", "output1", "on"} << pw
                                        << QStringList{"--terminator", "crlf"} << QByteArray("output0=0 output1=1\n")
                                        << QByteArray("outputs=2 inputs=2 counter0=17 counter1=4") << QByteArray();
    QTest::newRow("replies cut in two writes")
        << d + QStringList{"get", "counters"} << pw << QStringList{"--split", "30"}
        << QByteArray("counter0=17 counter1=4\n") << start << QByteArray();
    // Each answer is held back 400 ms, well inside the 3000 ms given, so a slow device is not
    // taken for a silent one.
    QTest::newRow("slow device within --timeout")
        << d + QStringList{"--timeout", "3000", "get", "inputs"} << pw << QStringList{"--delay", "400"}
        << QByteArray("input0=0 input1=1\n") << start << QByteArray();
    // Where the device and options come from.
    // A device whose terminator is none of NUL, LF, CR: the piece waits for
    // its end, then is taken as the whole reply, its last byte as the end.
    QTest::newRow("another terminator: the piece waits, then stands")
        << d + QStringList{"get", "counters"} << pw << QStringList{} << QByteArray("counter0=17 counter1=4\n")
        << QByteArray() << QByteArray("counter;17;4\x03");
    // Three replies of other kinds come before the right one in the same block and have to be
    // passed over. The last, output;2, has only bit 1 set, so output1 is the one that is on. With
    // a listener the state column stays empty, as answers() returns before it compares it.
    QTest::newRow("replies of other kinds first")
        << d + QStringList{"get", "outputs"} << pw << QStringList{} << QByteArray("output0=0 output1=1\n")
        << QByteArray() << nulEnded({"input;1", "counter0;5", "counter;1;2", "output;2"});
    // The greeting input;3 differs from the answer input;0, and the expected zeros show that the
    // greeting was dropped.
    QTest::newRow("a reply on accept is no answer")
        << d + QStringList{"get", "inputs"} << pw << QStringList{} << QByteArray("input0=0 input1=0\n") << QByteArray()
        << QByteArray("script:greets");
    QTest::newRow("replies of every kind on accept are no answer")
        << d + QStringList{"get", "outputs"} << pw << QStringList{} << QByteArray("output0=0 output1=0\n")
        << QByteArray() << QByteArray("script:greets with every kind");
    // However slowly the pieces of a reply come, within --timeout.
    QTest::newRow("pieces 150 ms apart, inputs")
        << d + QStringList{"get", "inputs"} << pw << QStringList{"--split", "150"} << QByteArray("input0=0 input1=1\n")
        << start << QByteArray();
    QTest::newRow("pieces 150 ms apart, counters")
        << d + QStringList{"get", "counters"} << pw << QStringList{"--split", "150"}
        << QByteArray("counter0=17 counter1=4\n") << start << QByteArray();
    // The 480 ms that this reply takes in all is no failure, because the default timeout is not
    // reached and no gap between two bytes ends the reply early.
    QTest::newRow("one byte every 60 ms")
        << d + QStringList{"get", "inputs"} << pw << QStringList{} << QByteArray("input0=0 input1=1\n") << QByteArray()
        << QByteArray("script:byte by byte");
    // Where the device is.
    QTest::newRow("--host ::1") << QStringList{"--host", "::1", "--port", "%PORT%", "get", "outputs"} << pw
                                << QStringList{} << QByteArray("output0=1 output1=1\n") << QByteArray()
                                << QByteArray("[::1]output;3\n");
    // The brackets keep the colons of the address apart from the one before the port. Without
    // them, as in the row before, the port has to come through --port.
    QTest::newRow("--host [::1]:PORT") << QStringList{"--host", "[::1]:%PORT%", "get", "outputs"} << pw << QStringList{}
                                       << QByteArray("output0=1 output1=1\n") << QByteArray()
                                       << QByteArray("[::1]output;3\n");
    QTest::newRow("ZARVO_HOST=127.0.0.1:PORT")
        << QStringList{"get", "inputs"} << pw + QStringList{"ZARVO_HOST=127.0.0.1:%PORT%"} << QStringList{}
        << QByteArray("input0=0 input1=1\n") << start << QByteArray();
    // With --no-password the program asks although no password is set, and the timeout comes from
    // the environment alone. input;1 has bit 0 set, so input0 is on.
    QTest::newRow("--no-password, ZARVO_TIMEOUT")
        << d + QStringList{"--no-password", "get", "inputs"} << QStringList{"ZARVO_TIMEOUT=3000"} << QStringList{}
        << QByteArray("input0=1 input1=0\n") << QByteArray() << QByteArray("input;1\n");
    QTest::newRow("ZARVO_HOST and ZARVO_PORT")
        << QStringList{"get", "inputs"} << pw + QStringList{"ZARVO_HOST=127.0.0.1", "ZARVO_PORT=%PORT%"}
        << QStringList{} << QByteArray("input0=0 input1=1\n") << start << QByteArray();
    // Port 1 is a valid value, so it is not refused; it has to lose against --port, or the run
    // would go to the wrong port.
    QTest::newRow("--port over ZARVO_PORT")
        << d + QStringList{"get", "inputs"} << pw + QStringList{"ZARVO_PORT=1"} << QStringList{}
        << QByteArray("input0=0 input1=1\n") << start << QByteArray();
    // Both ways of giving a value and options on either side of the command's own word are mixed
    // here, since scripts write them in any order.
    QTest::newRow("--name=value, options after the command")
        << QStringList{"get", "--host=127.0.0.1", "inputs", "--port=%PORT%", "--json", "--timeout=5000"} << pw
        << QStringList{} << QByteArray("{\"input0\":false,\"input1\":true}\n") << start << QByteArray();
    // The one row that may write to stderr: answers() leaves out its check for an empty stderr
    // when --trace is among the arguments.
    QTest::newRow("--trace leaves stdout alone") << d + QStringList{"--trace", "get", "counter0"} << pw << QStringList{}
                                                 << QByteArray("counter0=17\n") << start << QByteArray();
}

void tst_Ctl::answers()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(QStringList, simFlags);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, listenerReply);
    // Rows come in three kinds, told apart by this column: a scripted device, a listener with one
    // reply, or, when the column is empty, the simulator. The first two return early because they
    // have no state to compare. "script:" is 7 characters, so mid(7) is the script's name.
    if (listenerReply.startsWith("script:")) {
        const auto device = scripted(listenerReply.mid(7));
        QVERIFY(device && device->port() != 0);
        const Result r = run(args, device->port(), env);
        QVERIFY2(r.code == 0 && r.err.isEmpty(), qPrintable(why(r)));
        QCOMPARE(r.out, out);
        return;
    }
    if (!listenerReply.isEmpty()) {
        const bool v6 = listenerReply.startsWith("[::1]");
        // The prefix "[::1]" is 5 characters long and only chooses the address; what follows it is
        // the reply sent.
        const FakeDevice listening(listener(listenerReply.mid(v6 ? 5 : 0), v6 ? "::1" : "127.0.0.1"));
        // A machine without IPv6 on its loopback cannot run these rows, which says nothing about
        // the program, so they are skipped. For IPv4 a port of 0 is a failure of the test.
        if (v6 && listening.port() == 0) QSKIP("no IPv6 loopback here");
        QVERIFY(listening.port() != 0);
        const Result r = run(args, listening.port(), env);
        QVERIFY2(r.code == 0 && r.err.isEmpty(), qPrintable(why(r)));
        QCOMPARE(r.out, out);
        return;
    }
    Simulator sim(password);
    QVERIFY(sim.start(simFlags));
    // The device is brought to the state the table starts from before the program runs. Waiting
    // for the answering "state: " line of each command keeps the next step from overtaking the
    // change.
    QVERIFY(!sim.ask("input 1 1", "state: ").isEmpty());
    QVERIFY(!sim.ask("counter 0 17", "state: ").isEmpty());
    QVERIFY(!sim.ask("counter 1 4", "state: ").isEmpty());

    const Result r = run(args, sim.port(), env);
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    QCOMPARE(r.out, out);
    VERIFY_NO_PASSWORD(r);
    if (!args.contains("--trace")) QVERIFY2(r.err.isEmpty(), qPrintable(why(r)));
    // Compares what the device holds, not what the program says about it, so a command that prints
    // the right values without having switched or cleared anything fails here.
    QCOMPARE(sim.state(), "state: " + state);
    QByteArray problem;
    QVERIFY2(sim.finish(&problem), problem.constData());
}

void tst_Ctl::greetingQuietOutlastsConnectTimeout_data()
{
    QTest::addColumn<QStringList>("args");
    // The rows press the connect timeout down to 5 and 10 ms, near the 8 ms after which the device
    // greets. If the quiet were taken out of that time, none or almost none of it would be left to
    // catch the greeting.
    QTest::newRow("default") << QStringList{};
    QTest::newRow("--connect-timeout 5") << QStringList{"--connect-timeout", "5"};
    QTest::newRow("--connect-timeout 10, --timeout 1000")
        << QStringList{"--connect-timeout", "10", "--timeout", "1000"};
}

// The quiet after the connect, in which a device's greeting is dropped, is
// its own time, not a part of --connect-timeout: a tight connect timeout does
// not let the greeting through as the answer.
void tst_Ctl::greetingQuietOutlastsConnectTimeout()
{
    QFETCH(QStringList, args);
    // The reply is built with its length, 8, because a plain literal would stop at the NUL and
    // drop it. Greeting and answer are of the same kind but differ in value: 3 would print
    // input0=1 input1=1, while the answer's 0 prints zeros.
    FakeDevice::Options o;
    o.password = password;
    // Greets 8 ms after accepting; answers each request 20 ms late.
    o.answer = [](const QByteArray&) { return Pieces{{20, QByteArray("input;0\0", 8)}}; };
    const FakeDevice greeting({"W: 8", "S: input;3\\0"}, o);
    QVERIFY(greeting.port() != 0);
    const Result r = run(device() + args + QStringList{"get", "inputs"}, greeting.port(), {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    QCOMPARE(r.out, QByteArray("input0=0 input1=0\n"));
}

void tst_Ctl::passwordSources_data()
{
    // A wrong password gets no answer from the simulator, so a row that succeeds has taken the
    // right bytes from the right source, with the line end removed.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QByteArray>("fileText"); // written to a file that "%FILE%" names
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("ZARVO_PASSWORD") << QStringList{} << QStringList{"ZARVO_PASSWORD=%PW%"} << QByteArray()
                                    << QByteArray();
    // Only the first line is the password; the second must neither be joined to it nor replace it.
    QTest::newRow("file, LF") << QStringList{"--password-file", "%FILE%"} << QStringList{} << password + "\nnot this\n"
                              << QByteArray();
    QTest::newRow("file, CR LF") << QStringList{"--password-file", "%FILE%"} << QStringList{} << password + "\r\n"
                                 << QByteArray();
    QTest::newRow("file without line end")
        << QStringList{"--password-file", "%FILE%"} << QStringList{} << password << QByteArray();
    // The variable holds a wrong password, so this passes only if the file wins over it.
    QTest::newRow("file over ZARVO_PASSWORD")
        << QStringList{"--password-file", "%FILE%"} << QStringList{"ZARVO_PASSWORD=wrong"} << password + "\n"
        << QByteArray();
    QTest::newRow("standard input") << QStringList{"--password-file", "-"} << QStringList{} << QByteArray()
                                    << password + "\n";
}

void tst_Ctl::passwordSources()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(QByteArray, fileText);
    QFETCH(QByteArray, input);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file is written for each row, also for those that never name it, where it is simply
    // empty. It is closed before the run so that its bytes are on disk when the program opens it.
    const QString path = dir.filePath("pw");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(fileText);
    file.close();
    // Ctl fills in only the port and the password, so the path of the file has to be put in here,
    // once the directory is known.
    for (QString& a : args) a.replace("%FILE%", path);

    Simulator sim(password);
    QVERIFY(sim.start());
    // One second is enough for a right password, and keeps a row with a wrong one from waiting for
    // the program's own default.
    const Result r = run(device() + args + QStringList{"--timeout", "1000", "get", "outputs"}, sim.port(), env, input);
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    QCOMPARE(r.out, QByteArray("output0=0 output1=0\n"));
    VERIFY_NO_PASSWORD(r);
}

void tst_Ctl::failures_data()
{
    QTest::addColumn<QString>("device"); // "sim", "refused", "listener" and its reply, "script" and its name
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("simFlags");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("code");
    // A pattern for the last line on stderr; lines before it may only say
    // that --retry tries again.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("out"); // "%PORT%" stands for the device's port

    const QStringList pw{"ZARVO_PASSWORD=%PW%"};
    const QStringList none;
    const QByteArray nul(1, '\0');
    // The end of the message shared by the rows in which a device stays silent within 500 ms. A
    // silent device, a late one and one that got a wrong password look the same from outside, so
    // the text names the password as a possible cause.
    const QString wrongPassword = R"(within 500 ms \(a device does not answer a wrong password\)$)";

    // Refused means that nothing was listening: code 3 stands for no connection or a lost one, 4
    // for a connection on which the answer did not come or did not end. The port is matched as
    // digits because it differs from run to run.
    QTest::newRow("refused: 3")
        << "refused" << QByteArray() << none << QStringList{"get", "inputs"} << pw << 3
        << R"(^zarvo-ctl: no connection to 127\.0\.0\.1:\d+: Connection refused \(tried 127\.0\.0\.1:\d+\)$)"
        << QByteArray();
    QTest::newRow("refused, watch: 3") << "refused" << QByteArray() << none << QStringList{"watch"} << pw << 3
                                       << R"(Connection refused \(tried 127\.0\.0\.1:\d+\)$)" << QByteArray();
    QTest::newRow("never answers: 4") << "sim" << QByteArray() << QStringList{"--silent"}
                                      << QStringList{"--timeout", "500", "get", "inputs"} << pw << 4
                                      << "^zarvo-ctl: the device at 127\\.0\\.0\\.1:\\d+: no answer about the inputs "
            + wrongPassword << QByteArray();
    QTest::newRow("never answers, watch: 4")
        << "sim" << QByteArray() << QStringList{"--silent"} << QStringList{"--timeout", "500", "watch", "counters"}
        << pw << 4 << "about the counters " + wrongPassword << QByteArray();
    // The simulator does not reply to a wrong password, so the program cannot say more than that
    // no answer came, and ends with 4 as for a silent device.
    QTest::newRow("wrong password: 4") << "sim" << QByteArray() << none
                                       << QStringList{"--timeout", "500", "get", "outputs"}
                                       << QStringList{"ZARVO_PASSWORD=wrong"} << 4 << wrongPassword << QByteArray();
    // The answer would come after 1500 ms but only 500 are allowed. The message speaks of the
    // outputs because a switch is answered with the outputs' state.
    QTest::newRow("too slow for --timeout: 4") << "sim" << QByteArray() << QStringList{"--delay", "1500"}
                                               << QStringList{"--timeout", "500", "set", "output0", "on"} << pw << 4
                                               << "about the outputs " + wrongPassword << QByteArray();
    // The read-back line may reach the device before it closes, and a close
    // with unread bytes is a reset.
    QTest::newRow("closes after the switch: 3")
        << "sim" << QByteArray() << QStringList{"--close-after", "1"} << QStringList{"set", "output0", "on"} << pw << 3
        << R"(^zarvo-ctl: connection to 127\.0\.0\.1:\d+ lost: (closed by the device|Connection reset by peer)$)"
        << QByteArray();
    // The switch's answer counts, taken at the close; with no read-back to
    // confirm it, the switch is not confirmed, and the connection is lost
    // to the read-back, which never goes out.
    QTest::newRow("a switch answered with '#', closed before the read-back: 3")
        << "script" << QByteArray("answers with '#', then closes") << none << QStringList{"set", "output0", "on"} << pw
        << 3 << R"(^zarvo-ctl: connection to 127\.0\.0\.1:\d+ lost: closed by the device$)" << QByteArray();
    // An empty reply makes the listener close on the request. The connection had been made, so the
    // message says lost, yet the code is 3 as for a refusal.
    QTest::newRow("closed on the request: 3") << "listener" << QByteArray() << none << QStringList{"get", "counters"}
                                              << pw << 3 << "lost: closed by the device$" << QByteArray();
    // The program prints the NUL as the four characters \x00. In the pattern the backslash is
    // doubled because it is a regular expression; the raw string adds no doubling of its own.
    QTest::newRow("malformed input: 1")
        << "listener"
        << "input;x" + nul << none << QStringList{"get", "inputs"} << pw << 1
        << R"(^zarvo-ctl: the device sent an unreadable reply 'input;x\\x00': the inputs are not one of 0, 1, 2, 3: 'x'$)"
        << QByteArray();
    // A valid digit followed by something else is refused as a whole. Reading only the leading 2
    // would show a state that the device did not clearly send. In a watch, a bad reply in the
    // first round ends the program too.
    QTest::newRow("malformed output, watch: 1") << "listener"
                                                << "output;2z" + nul << none << QStringList{"watch", "outputs"} << pw
                                                << 1 << "the outputs are not one of 0, 1, 2, 3: '2z'$" << QByteArray();
    QTest::newRow("counter not a number: 1")
        << "listener"
        << "counter0;12a" + nul << none << QStringList{"get", "counter0"} << pw << 1
        << R"(^zarvo-ctl: the device sent an unreadable reply 'counter0;12a\\x00': counter0 is not a decimal number: '12a'$)"
        << QByteArray();
    // The first counter, 5, reads well and only the second is named. On stdout the same message is
    // a JSON string, in which the backslash of \x0a is itself escaped, so it appears there twice;
    // the C++ literal doubles each once more.
    QTest::newRow("negative counter, --json: 1")
        << "listener" << QByteArray("counter;5;-1\n") << none << QStringList{"--json", "get", "counters"} << pw << 1
        << "counter1 is not a decimal number: '-1'$"
        << QByteArray(
               "{\"error\":\"the device sent an unreadable reply 'counter;5;-1\\\\x0a': counter1 is not a decimal "
               "number: '-1'\",\"exit\":1}\n");
    // A counter is unsigned decimal digits, nothing else.
    QTest::newRow("counter in hex: 1") << "listener" << QByteArray("counter;0x1F;007\n") << none
                                       << QStringList{"get", "counters"} << pw << 1
                                       << "counter0 is not a decimal number: '0x1F'$" << QByteArray();
    // The device's bytes are printed escaped, so an ESC sequence from it reaches the terminal as
    // plain characters and cannot clear the screen.
    QTest::newRow("counter with a control byte: 1")
        << "listener" << QByteArray("counter1;\x1b[2J\n") << none << QStringList{"get", "counter1"} << pw << 1
        << R"(counter1 is not a decimal number: '\\x1b\[2J'$)" << QByteArray();
    // The listener says 0 to the switch and to the read-back alike. The state that was read still
    // goes to stdout, as after a success; only the message and code 1 tell that it is not the
    // state asked for.
    QTest::newRow("switch not confirmed: 1")
        << "listener"
        << "output;0" + nul << none << QStringList{"set", "output0", "on"} << pw << 1
        << "^zarvo-ctl: output0 is off: the device did not switch it on$" << QByteArray("output0=0 output1=0\n");
    // Both counters are printed as read, and the message names the one that is not zero. A device
    // on which something counts right after the clear looks the same.
    QTest::newRow("clear not confirmed: 1")
        << "listener"
        << "counter;0;3" + nul << none << QStringList{"clear", "counters"} << pw << 1
        << "^zarvo-ctl: counter1 reads 3 after clearing$" << QByteArray("counter0=0 counter1=3\n");
    // A device that answered, but wrongly, is not told as silent.
    QTest::newRow("other kinds only: 1")
        << "listener"
        << "input;1" + nul + "counter0;1" + nul << none << QStringList{"--timeout", "500", "get", "outputs"} << pw << 1
        << R"(^zarvo-ctl: the device at 127\.0\.0\.1:\d+ answered with 'input;1\\x00' \(and 1 more replies\) )"
           "where a reply about the outputs was asked$"
        << QByteArray();
    QTest::newRow("another kind: 1") << "script" << QByteArray("another kind") << none
                                     << QStringList{"--timeout", "500", "get", "inputs"} << pw << 1
                                     << "answered with 'counter0;5\\\\x00' where a reply about the inputs was asked$"
                                     << QByteArray();
    QTest::newRow("floods another kind, cut at the deadline: 1")
        << "script" << QByteArray("floods another kind") << none << QStringList{"--timeout", "500", "get", "outputs"}
        << pw << 1
        << "answered with 'input;1\\\\x00' \\(and \\d+ more replies\\) where a reply about the outputs was asked$"
        << QByteArray();
    // The lookahead at the start limits the whole line to 300 characters, while the rest checks
    // that the quoted reply is cut with an ellipsis and its size in bytes given instead.
    QTest::newRow("100000 digits: 1, in a short line") << "script" << QByteArray("100000 digits") << none
                                                       << QStringList{"--timeout", "500", "get", "inputs"} << pw << 1
                                                       << "^(?=.{0,300}$)zarvo-ctl: the device at .* answered with "
                                                          "'input;1+\u2026 \\(\\d+ bytes\\)' where a reply about "
                                                          "the inputs was asked$"
                                                       << QByteArray();
    // A second reply to one request is unasked: the read-back after it
    // cannot be told from another such reply.
    QTest::newRow("acknowledges twice: 1")
        << "script" << QByteArray("acknowledges twice") << none
        << QStringList{"--timeout", "500", "set", "output0", "on"} << pw << 1
        << "^zarvo-ctl: the device at 127\\.0\\.0\\.1:\\d+ sends output replies nobody asked for: its answer cannot be "
           "told from them$"
        << QByteArray();
    // A device that floods replies of the kind asked (the simulator's flood
    // follows its state): no answer can be told from the flood.
    for (const auto& [what, kind] : {std::pair{"get counters", "counter"}, std::pair{"set output1 on", "output"},
             std::pair{"clear counters", "counter"}, std::pair{"--duration 2 --interval 10 watch inputs", "input"}})
        QTest::addRow("flooding device, %s: 1", what)
            << "sim" << QByteArray() << QStringList{"--flood"} << QString(what).split(' ') << pw << 1
            << QString("^zarvo-ctl: the device at 127\\.0\\.0\\.1:\\d+ sends %1 replies nobody asked for: its answer "
                       "cannot be told from them$")
                   .arg(kind)
            << QByteArray();
    // Something did arrive, so neither the silence nor the password is blamed: the message quotes
    // the fragment and names the line ends that would have completed it.
    QTest::newRow("pieces 1 s apart: 4")
        << "script" << QByteArray("pieces 1 s apart") << none << QStringList{"--timeout", "500", "get", "inputs"} << pw
        << 4
        << "^zarvo-ctl: the device at 127\\.0\\.0\\.1:\\d+: the reply 'inp' did not end within 500 ms "
           "\\(a reply ends with NUL, LF or CR\\)$"
        << QByteArray();
    // mid(13) drops "within 500 ms", 13 characters, which the literal before it puts back. With
    // --json the error is printed twice, as an object on stdout for a script and as text on
    // stderr, and the object repeats the exit code.
    QTest::newRow("--json: the failure on stdout too")
        << "sim" << QByteArray() << QStringList{"--silent"}
        << QStringList{"--json", "--timeout", "500", "get", "inputs"} << pw << 4
        << "within 500 ms" + wrongPassword.mid(13)
        << QByteArray("{\"error\":\"the device at 127.0.0.1:%PORT%: no answer about the inputs within 500 ms (a device "
                      "does not "
                      "answer a wrong password)\",\"exit\":4}\n");
    // Two retries make three attempts in all. The first two failures each print a line that says
    // it tries again, and the last prints the message matched here.
    QTest::newRow("--retry 2, refused: 3")
        << "refused" << QByteArray() << none << QStringList{"--retry", "2", "get", "inputs"} << pw << 3
        << R"(Connection refused \(tried 127\.0\.0\.1:\d+\)$)" << QByteArray();
}

void tst_Ctl::failures()
{
    QFETCH(QString, device);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, simFlags);
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(QByteArray, out);

    // Simulator and listener are made for each row, but a row uses only what its device column
    // names. The simulator starts no process until start() is called, and the listener's port is
    // looked at in one branch only.
    Simulator sim(password);
    const FakeDevice listening(listener(reply));
    std::unique_ptr<FakeDevice> script;
    quint16 port = 0;
    // For a script the reply column holds the name of the script; for a listener it holds the
    // bytes to send.
    if (device == "script") {
        script = scripted(reply);
        QVERIFY(script);
        port = script->port();
    } else if (device == "sim") {
        QVERIFY(sim.start(simFlags));
        port = sim.port();
    } else if (device == "listener") {
        QVERIFY(listening.port() != 0);
        port = listening.port();
    } else {
        // Nothing listens on a free port, so the connection is refused at once.
        port = freePort();
    }
    QVERIFY(port != 0);
    const Result r = run(::device() + args, port, env);
    QVERIFY2(r.code == code, qPrintable(why(r)));
    QCOMPARE(r.out, Ctl::expand(QString::fromUtf8(out), port).toUtf8());
    QVERIFY2(r.err.endsWith('\n'), qPrintable(why(r)));
    // The final line end is cut off first, or the split would give an empty last entry. The last
    // line is then the error itself, and what remains are the notices of retries.
    QStringList lines = QString::fromUtf8(r.err.chopped(1)).split('\n');
    const QString line = lines.takeLast();
    // The number comes from the row's own arguments, 2 for "--retry 2" and 0 without the option,
    // so a row without retries also checks that the error is a single line.
    const int retries = args.contains("--retry") ? args.at(args.indexOf("--retry") + 1).toInt() : 0;
    QVERIFY2(lines.size() == retries, qPrintable(why(r)));
    for (const QString& l : lines) QVERIFY2(l.contains("; trying again in "), qPrintable(why(r)));
    QVERIFY2(QRegularExpression(message).match(line).hasMatch(), qPrintable(why(r)));
    VERIFY_NO_PASSWORD(r);
}

void tst_Ctl::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QString>("message");
    const QStringList d = device();
    const QStringList none;
    // The rows that follow give just a piece of the expected message; usageErrors() checks the
    // fixed frame around it.
    QTest::newRow("no command") << d << none << "no command given";
    QTest::newRow("unknown command") << d + QStringList{"read", "inputs"} << none << "unknown command 'read'";
    QTest::newRow("get without a group") << d + QStringList{"get"} << none << "get wants one of";
    QTest::newRow("get output0") << d + QStringList{"get", "output0"} << none << "not 'output0'";
    QTest::newRow("get two groups") << d + QStringList{"get", "inputs", "outputs"} << none
                                    << "too many arguments for get: 'outputs'";
    QTest::newRow("set output2") << d + QStringList{"set", "output2", "on"} << none << "not 'output2'";
    QTest::newRow("set without a state") << d + QStringList{"set", "output0"} << none
                                         << "set wants an output and a state";
    QTest::newRow("set to 1") << d + QStringList{"set", "output0", "1"} << none << "set wants on or off, not '1'";
    QTest::newRow("clear inputs") << d + QStringList{"clear", "inputs"} << none << "not 'inputs'";
    QTest::newRow("watch a counter") << d + QStringList{"watch", "counter0"} << none << "not 'counter0'";
    QTest::newRow("no host") << QStringList{"get", "inputs"} << none << "no device given";
    // A variable that is set but empty counts as not given, so the message is the same as without
    // it.
    QTest::newRow("empty ZARVO_HOST") << QStringList{"get", "inputs"} << QStringList{"ZARVO_HOST="}
                                      << "no device given";
    QTest::newRow("--port abc") << QStringList{"--host", "127.0.0.1", "--port", "abc", "get", "inputs"} << none
                                << "--port wants a whole number from 1 to 65535, not 'abc'";
    QTest::newRow("--port 65536") << QStringList{"--host", "127.0.0.1", "--port", "65536", "get", "inputs"} << none
                                  << "not '65536'";
    QTest::newRow("--port 0") << QStringList{"--host", "127.0.0.1", "--port", "0", "get", "inputs"} << none
                              << "not '0'";
    // The message names the variable and not --port, so the user knows which of the two places to
    // correct.
    QTest::newRow("ZARVO_PORT -1") << QStringList{"--host", "127.0.0.1", "get", "inputs"}
                                   << QStringList{"ZARVO_PORT=-1"} << "ZARVO_PORT wants a whole number";
    QTest::newRow("--timeout 0") << d + QStringList{"--timeout", "0", "get", "inputs"} << none << "--timeout wants";
    QTest::newRow("--interval 0") << d + QStringList{"--interval", "0", "watch"} << none << "--interval wants";
    QTest::newRow("--count 0") << d + QStringList{"--count", "0", "watch"} << none << "--count wants";
    QTest::newRow("--duration 0") << d + QStringList{"--duration", "0", "watch"} << none << "--duration wants";
    // The number has to fill the whole value. Taking the leading 1 and dropping the "s" would work
    // here by luck and mislead with a value such as 1m.
    QTest::newRow("--duration 1s") << d + QStringList{"--duration", "1s", "watch"} << none << "not '1s'";
    QTest::newRow("--host without a value") << QStringList{"get", "inputs", "--host"} << none << "--host wants a value";
    QTest::newRow("--json=yes") << d + QStringList{"--json=yes", "get", "inputs"} << none << "--json takes no value";
    QTest::newRow("unknown option") << d + QStringList{"--verbose", "get", "inputs"} << none
                                    << "unknown option '--verbose'";
    QTest::newRow("--csv with get") << d + QStringList{"--csv", "get", "inputs"} << none << "--csv is for watch only";
    QTest::newRow("--json with --csv") << d + QStringList{"--json", "--csv", "watch"} << none
                                       << "--json and --csv exclude each other";
    QTest::newRow("--count with get") << d + QStringList{"--count", "3", "get", "inputs"} << none
                                      << "--count is for watch only";
    QTest::newRow("--no-reconnect with set")
        << d + QStringList{"--no-reconnect", "set", "output0", "on"} << none << "--no-reconnect is for watch only";
    // Arguments can be read by other users of the machine in the process list, so the option is
    // refused in both spellings. The value was given, but must not be repeated in the message,
    // which usageErrors() checks.
    QTest::newRow("--password PW") << d + QStringList{"--password", "%PW%", "get", "inputs"} << none
                                   << "the password is not taken from the command line";
    QTest::newRow("--password=PW") << d + QStringList{"--password=%PW%", "get", "inputs"} << none
                                   << "the password is not taken from the command line";
    QTest::newRow("missing password file")
        << d + QStringList{"--password-file", "/nonexistent/pw", "get", "inputs"} << none
        << "cannot open the password file '/nonexistent/pw': No such file or directory";
    // An empty password is a mistake far more often than a device without one.
    QTest::newRow("no password") << d + QStringList{"get", "inputs"} << none << "no password given";
    // An empty variable is not treated like an absent one here: the message points to the variable
    // and to --no-password, the way to say that no password is meant.
    QTest::newRow("empty ZARVO_PASSWORD") << d + QStringList{"get", "inputs"} << QStringList{"ZARVO_PASSWORD="}
                                          << "ZARVO_PASSWORD gives an empty password; use --no-password";
    QTest::newRow("password file /dev/null") << d + QStringList{"--password-file", "/dev/null", "get", "inputs"} << none
                                             << "the password file '/dev/null' gives an empty password";
    // Read with bounded memory: no line end within 4 KiB is no password.
    QTest::newRow("password file /dev/zero")
        << d + QStringList{"--password-file", "/dev/zero", "--timeout", "100", "get", "inputs"} << none
        << "the password file '/dev/zero' gives no line of at most 4096 bytes";
    // run() closes the input without writing a byte, so the program finds the end of the file at
    // once instead of waiting for a line.
    QTest::newRow("standard input at its end")
        << d + QStringList{"--password-file", "-", "get", "inputs"} << none << "standard input gives an empty password";
    QTest::newRow("--no-password with a file")
        << d + QStringList{"--no-password", "--password-file", "/dev/null", "get", "inputs"} << none
        << "--no-password and --password-file exclude each other";
    // Edges of the values.
    QTest::newRow("--duration 1e7") << d + QStringList{"--duration", "1e7", "watch"} << none
                                    << "--duration wants seconds, like 2 or 0.5, more than 0 and at most 31622400, "
                                       "not '1e7'";
    QTest::newRow("--retry with watch") << d + QStringList{"--retry", "2", "watch"} << none
                                        << "--retry is for get, set and clear";
    QTest::newRow("--every with get") << d + QStringList{"--every", "get", "inputs"} << none
                                      << "--every is for watch only";
    QTest::newRow("a group twice") << d + QStringList{"watch", "inputs", "inputs"} << none
                                   << "watch names inputs twice";
    QTest::newRow("ZARVO_TIMEOUT 1s") << d + QStringList{"get", "inputs"} << QStringList{"ZARVO_TIMEOUT=1s"}
                                      << "ZARVO_TIMEOUT wants a whole number from 1 to 86400000, not '1s'";
    QTest::newRow("port twice") << QStringList{"--host", "127.0.0.1:81", "--port", "82", "get", "inputs"} << none
                                << "the port is given twice, in --host and in --port";
    QTest::newRow("[::1] without its end")
        << QStringList{"--host", "[::1", "get", "inputs"} << none << "--host wants a name, an IPv4 or an IPv6 address";
    // A value is quoted in the message with its control bytes escaped, as a device's reply is, so
    // that a bad argument cannot steer the terminal.
    QTest::newRow("control bytes in --host, escaped")
        << QStringList{"--host", "dev\x1b[2Jice", "get", "inputs"} << none << "not 'dev\\x1b[2Jice'";
    // One rule for repeats, as every program of the project has: an option
    // twice is refused, whichever of the two would have been meant.
    const QStringList pw{"ZARVO_PASSWORD=%PW%"};
    // The first file does not exist, yet the complaint is about the repeat: the arguments are
    // checked as a whole before a file is opened.
    QTest::newRow("--password-file twice")
        << d + QStringList{"--password-file", "/nonexistent/pw", "--password-file", "/dev/stdin", "get", "inputs"}
        << none << "--password-file is given more than once";
    QTest::newRow("--host twice") << QStringList{"--host", "127.0.0.2", "--host=127.0.0.1", "get", "inputs"} << pw
                                  << "--host is given more than once";
    QTest::newRow("--timeout twice") << d + QStringList{"--timeout", "100", "--timeout", "200", "get", "inputs"} << pw
                                     << "--timeout is given more than once";
    QTest::newRow("--json twice") << d + QStringList{"--json", "get", "inputs", "--json"} << pw
                                  << "--json is given more than once";
    // A variable yields to its option, but a bad one is refused even then.
    QTest::newRow("bad ZARVO_PORT under --port")
        << d + QStringList{"get", "inputs"} << pw + QStringList{"ZARVO_PORT=abc"}
        << "ZARVO_PORT wants a whole number from 1 to 65535, not 'abc'";
    QTest::newRow("bad ZARVO_TIMEOUT under --timeout")
        << d + QStringList{"--timeout", "100", "get", "inputs"} << pw + QStringList{"ZARVO_TIMEOUT=1s"}
        << "ZARVO_TIMEOUT wants a whole number from 1 to 86400000, not '1s'";
    QTest::newRow("bad ZARVO_HOST under --host")
        << d + QStringList{"get", "inputs"} << pw + QStringList{"ZARVO_HOST=[::1"}
        << "ZARVO_HOST wants a name, an IPv4 or an IPv6 address";
    // Neither of the two ports is taken as the stronger one, even when they are equal as in this
    // row, where both placeholders become the same number.
    QTest::newRow("a port in ZARVO_HOST and ZARVO_PORT")
        << QStringList{"get", "inputs"} << pw + QStringList{"ZARVO_HOST=127.0.0.1:%PORT%", "ZARVO_PORT=%PORT%"}
        << "the port is given twice, in ZARVO_HOST and in ZARVO_PORT";
    QTest::newRow("a port in ZARVO_HOST and --port")
        << QStringList{"--port", "%PORT%", "get", "inputs"} << pw + QStringList{"ZARVO_HOST=127.0.0.1:%PORT%"}
        << "the port is given twice, in ZARVO_HOST and in --port";
    // A value that is itself an option is no value.
    QTest::newRow("--host --password-file")
        << QStringList{"--host", "--password-file", "pw", "get", "inputs"} << none << "--host wants a value";
    QTest::newRow("--port --json") << QStringList{"--host", "127.0.0.1", "--port", "--json", "get", "inputs"} << pw
                                   << "--port wants a value";
    // Words past what the command takes, after "--" too.
    QTest::newRow("get inputs -- --json")
        << d + QStringList{"get", "inputs", "--", "--json"} << pw << "too many arguments for get: '--json'";
    // The extra word is refused before anything is sent, so the output is not switched by a
    // command that was mistyped.
    QTest::newRow("set with three words")
        << d + QStringList{"set", "output0", "on", "off"} << pw << "too many arguments for set: 'off'";
    QTest::newRow("clear with two words")
        << d + QStringList{"clear", "counter0", "counter1"} << pw << "too many arguments for clear: 'counter1'";
    // One limit for the password, whichever way it comes.
    QTest::newRow("ZARVO_PASSWORD of 4097 bytes")
        << d + QStringList{"get", "inputs"} << QStringList{"ZARVO_PASSWORD=" + QString(4097, 'p')}
        << "ZARVO_PASSWORD gives a password longer than 4096 bytes";
    QTest::newRow("ZARVO_PASSWORD of 100000 bytes")
        << d + QStringList{"get", "inputs"} << QStringList{"ZARVO_PASSWORD=" + QString(100000, 'p')}
        << "ZARVO_PASSWORD gives a password longer than 4096 bytes";
    // The file would win over the variable, but the variable is checked all the same. It is too
    // long, and that is reported before the empty file is.
    QTest::newRow("ZARVO_PASSWORD of 5000 bytes under --password-file")
        << d + QStringList{"--password-file", "/dev/null", "get", "inputs"}
        << QStringList{"ZARVO_PASSWORD=" + QString(5000, 'p')}
        << "ZARVO_PASSWORD gives a password longer than 4096 bytes";
}

void tst_Ctl::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(QString, message);
    // Nothing listens on the port: had anything been sent, the code would be 3.
    const Result r = run(args, freePort(), env);
    // Code 2 is for wrong usage alone, and a script can tell from it that the device was not
    // contacted. stdout stays empty so that nothing can be mistaken for a reading.
    QVERIFY2(r.code == 2, qPrintable(why(r)));
    QVERIFY2(r.out.isEmpty(), qPrintable(why(r)));
    // As every program of the project words it.
    QVERIFY2(r.err.startsWith("zarvo-ctl: error: ") && r.err.endsWith("\nTry 'zarvo-ctl --help'.\n")
            && r.err.count('\n') == 2,
        qPrintable(why(r)));
    // Just a part of the message is compared here; the prefix, the hint at --help and the count of
    // two lines are checked for each row above.
    QVERIFY2(r.err.contains(message.toUtf8()), qPrintable(why(r)));
    VERIFY_NO_PASSWORD(r);
}

void tst_Ctl::passwordLineLength_data()
{
    QTest::addColumn<QByteArray>("input"); // standard input, the password file "-"
    // 3 stands for accepted: the program got past the checks and failed only at the connection. 2
    // means that it was refused as wrong usage.
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("fromEnvironment"); // the input is ZARVO_PASSWORD instead
    // Taken: nothing listens on the port, so the attempt ends with 3.
    QTest::newRow("4096 bytes and LF: taken") << QByteArray(4096, 'p') + "\n" << 3 << false;
    // The limit is on the password, not on the line. Here 4098 bytes are read, of which CR and LF
    // do not count, and 4096 remain.
    QTest::newRow("4096 bytes and CR LF: taken") << QByteArray(4096, 'p') + "\r\n" << 3 << false;
    // The end of the input ends the line as well, so a full-length password without a line end is
    // taken.
    QTest::newRow("4096 bytes at the end: taken") << QByteArray(4096, 'p') << 3 << false;
    QTest::newRow("4097 bytes and LF: 2") << QByteArray(4097, 'p') + "\n" << 2 << false;
    QTest::newRow("ZARVO_PASSWORD of 4096 bytes: taken") << QByteArray(4096, 'p') << 3 << true;
    QTest::newRow("ZARVO_PASSWORD of 4097 bytes: 2") << QByteArray(4097, 'p') << 2 << true;
}

// A password is at most 4096 bytes: one more is a usage error, not a
// password cut short.
void tst_Ctl::passwordLineLength()
{
    QFETCH(QByteArray, input);
    QFETCH(int, code);
    QFETCH(bool, fromEnvironment);
    // The same bytes go in by one of two ways. In the second the environment holds no password, so
    // only the input that run() writes can supply it.
    const Result r = fromEnvironment
        ? run(device() + QStringList{"get", "inputs"}, freePort(), {"ZARVO_PASSWORD=" + QString::fromLatin1(input)})
        : run(device() + QStringList{"--password-file", "-", "get", "inputs"}, freePort(), {}, input);
    QVERIFY2(r.code == code && r.out.isEmpty(), qPrintable(why(r)));
    // The wording differs by source: the variable is known whole and is called too long, while
    // from a stream the program can only say that it met no line end within the limit.
    if (code == 2)
        QVERIFY2(r.err.startsWith(fromEnvironment
                         ? "zarvo-ctl: error: ZARVO_PASSWORD gives a password longer than 4096 bytes"
                         : "zarvo-ctl: error: standard input gives no line of at most 4096 bytes"),
            qPrintable(why(r)));
}

void tst_Ctl::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("out"); // a pattern for all of stdout
    QTest::newRow("--version") << QStringList{"--version"} << "^zarvo-ctl \\d+\\.\\d+\\.\\d+\\n$";
    QTest::newRow("--help") << QStringList{"--help"} << "^Usage: zarvo-ctl \\[OPTIONS\\] get ";
    // A request for help wins over the rest of the command line, although "get" lacks its group
    // and "x" is no port.
    QTest::newRow("-h among other words") << QStringList{"get", "-h", "--port", "x"} << "^Usage: zarvo-ctl";
}

void tst_Ctl::helpAndVersion()
{
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    // No device is involved, and no placeholder is in the arguments, so the port is given as 0.
    const Result r = run(args, 0);
    QVERIFY2(r.code == 0 && r.err.isEmpty(), qPrintable(why(r)));
    QVERIFY2(QRegularExpression(out).match(QString::fromUtf8(r.out)).hasMatch(), qPrintable(why(r)));
    if (!args.contains("--version")) {
        // The help, the man page and the completion name the same options.
        QFile man(CTL_SOURCE_DIR "/zarvo-ctl.1.in"), completion(CTL_SOURCE_DIR "/zarvo-ctl.bash-completion");
        QVERIFY(man.open(QIODevice::ReadOnly) && completion.open(QIODevice::ReadOnly));
        // The tags of the man page's lists: the line after each ".TP".
        QByteArray manTags;
        // A man page writes a hyphen that is to stay a plain one as "\-". Turned back, an option
        // reads there as it does in the help, and the two can be compared as text.
        const QByteArray manText = man.readAll().replace("\\-", "-");
        const QList<QByteArray> manLines = manText.split('\n');
        // The bound i + 1 keeps the look at the next line inside the list, should the page end on
        // a ".TP". Only the tags are collected, so an option merely mentioned in running text does
        // not count as documented.
        for (qsizetype i = 0; i + 1 < manLines.size(); ++i)
            if (manLines[i] == ".TP") manTags += manLines[i + 1] + '\n';
        // The same exit statuses, in the same order.
        QStringList helpCodes, manCodes;
        // In the help a status stands as two blanks, one digit and two blanks at the start of a
        // line. The multiline option lets ^ match at each line and not only at the start of the
        // text.
        for (auto it = QRegularExpression(R"(^  (\d)  )", QRegularExpression::MultilineOption)
                           .globalMatch(QString::fromUtf8(r.out));
             it.hasNext();)
            helpCodes << it.next().captured(1);
        // The page is cut from this heading to the next one, so that numbered entries in other
        // sections are not taken for exit statuses.
        const QByteArray exitSection = manText.mid(manText.indexOf(".SH EXIT STATUS"));
        for (auto it = QRegularExpression(R"(^\.TP\n\.B (\d)$)", QRegularExpression::MultilineOption)
                           .globalMatch(QString::fromUtf8(exitSection.left(exitSection.indexOf("\n.SH", 1))));
             it.hasNext();)
            manCodes << it.next().captured(1);
        // The help is held against a fixed list first and the man page against the help, so the
        // two cannot drift together unnoticed. A new exit status has to be added here as well.
        QCOMPARE(helpCodes, (QStringList{"0", "1", "2", "3", "4", "5"}));
        QCOMPARE(manCodes, helpCodes);
        const QByteArray completionText = completion.readAll();
        const auto options = QRegularExpression("--[a-z-]+").globalMatch(QString::fromUtf8(r.out));
        int count = 0;
        for (auto it = options; it.hasNext(); ++count) {
            const QByteArray option = it.next().captured().toUtf8();
            // The name has to end where the option ends: the lookahead keeps an option from being
            // found inside a longer one, as --password would be in --password-file. escape() makes
            // the name count as plain text in the pattern.
            QVERIFY2(QRegularExpression(QRegularExpression::escape(QString::fromUtf8(option)) + "\\b(?!-)")
                         .match(QString::fromUtf8(manTags))
                         .hasMatch(),
                option.constData());
            QVERIFY2(completionText.contains(option), option.constData());
        }
        // Guards the loop itself: if the pattern found nothing in the help, no check would run and
        // the test would pass empty. Repeated mentions count too, so this is a lower bound and not
        // the number of options.
        QVERIFY(count >= 17);
    }
}

void tst_Ctl::trace()
{
    Simulator sim(password);
    // With CR LF the CR already ends the reply, so the trace shows \x0d at its end, and the LF
    // that follows must not appear as a reply of its own.
    QVERIFY(sim.start({"--terminator", "crlf"}));
    const Result r
        = run(device() + QStringList{"--trace", "set", "output1", "on"}, sim.port(), {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    // Two requests are expected for one command: the switch, then a plain read whose answer is
    // what gets printed. The password is replaced in both by three asterisks, whatever its length.
    // output;2 is bit 1, the output1 that was switched on.
    const QByteArray expected = "* connecting to 127.0.0.1:" + QByteArray::number(sim.port())
        + "\n"
          "* connected\n"
          "> GET /outputaccess1?PW=***&State=ON&\n"
          "< output;2\\x0d\n"
          "> GET /output?PW=***&\n"
          "< output;2\\x0d\n";
    // Compared whole, so one more or one fewer line in the trace fails as much as a wrong one.
    QCOMPARE(r.err, expected);
    VERIFY_NO_PASSWORD(r);
}

void tst_Ctl::traceSaysWhatHappened_data()
{
    QTest::addColumn<QByteArray>("onAccept");
    QTest::addColumn<QByteArray>("answer"); // to the request, in one write
    QTest::addColumn<QByteArray>("traced"); // in the trace, in this order
    QTest::addColumn<QByteArray>("notTraced");
    const QByteArray nul(1, '\0');
    // The greeting has to show up in the trace even though it is not used, with the count of what
    // was dropped, and it must come before the request line. "skipped" is the word for replies
    // after the request and may not appear here.
    QTest::newRow("a reply on accept") << "input;3" + nul << "input;0" + nul
                                       << QByteArray("< input;3\\x00\n* dropped 1 reply sent on connecting, before "
                                                     "the request\n> GET /input?PW=***&\n< input;0\\x00\n")
                                       << QByteArray("skipped");
    // Its first bytes came before the request: of the kind asked, but no answer.
    QTest::newRow("a reply that began before the request")
        << QByteArray("inp") << "ut;3" + nul + "input;0" + nul
        << QByteArray("< input;3\\x00\n< input;0\\x00\n* skipped 1 reply that began before the request\n")
        << QByteArray("other kind");
    // The greeting is empty in this row, so the stray reply can only have come after the request,
    // and the trace must not say otherwise.
    QTest::newRow("a reply of another kind")
        << QByteArray() << "counter0;5" + nul + "input;0" + nul
        << QByteArray("< counter0;5\\x00\n< input;0\\x00\n* skipped 1 reply of another kind\n")
        << QByteArray("before the request");
}

// The trace names what was dropped and skipped, and why, in the words of
// the man page.
void tst_Ctl::traceSaysWhatHappened()
{
    QFETCH(QByteArray, onAccept);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, traced);
    QFETCH(QByteArray, notTraced);
    FakeDevice::Options o;
    o.password = password;
    o.onAccept = onAccept;
    // In the second row the greeting "inp" and the answer's "ut;3" join to "input;3" across the
    // request. It is a whole reply of the right kind, and still no answer, because the device
    // began it before it was asked.
    o.answer = [answer](const QByteArray&) { return Pieces{{0, answer}}; };
    const FakeDevice device(std::move(o));
    QVERIFY(device.port() != 0);
    const Result r = run(::device() + QStringList{"--trace", "get", "inputs"}, device.port(), {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    // The same for each row, since the valid answer is input;0 throughout. Had the early input;3
    // been taken, both inputs would read 1.
    QCOMPARE(r.out, QByteArray("input0=0 input1=0\n"));
    QVERIFY2(r.err.contains(traced), qPrintable(why(r)));
    QVERIFY2(!r.err.contains(notTraced), qPrintable(why(r)));
}

// A link-local address is traced with its zone, without which it names no
// one interface's neighbour. In a namespace of its own: nothing may leave.
void tst_Ctl::traceKeepsTheZone()
{
    // The variable is set by whoever runs the test inside such a namespace. Without it the test is
    // skipped, not failed.
    if (qEnvironmentVariable("ZARVO_OWN_NETNS") != "1") QSKIP("needs a network namespace of its own");
    // The "%lo" of the address is no placeholder of Ctl and passes through unchanged. The port
    // stands in the arguments, so run() gets 0. Half a second bounds the attempt, which ends with
    // code 3 in any case; what matters is the first trace line.
    const Result r
        = run({"--host", "fe80::1%lo", "--port", "9", "--trace", "--connect-timeout", "500", "get", "inputs"}, 0,
            {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == 3, qPrintable(why(r)));
    QVERIFY2(r.err.startsWith("* connecting to [fe80::1%lo]:9\n"), qPrintable(why(r)));
}

void tst_Ctl::traceMasksPiecesOfThePassword_data()
{
    // The device answers a request with "x" and the password's first `split`
    // bytes, then (300 ms later) the rest and "y", each a reply of its own.
    QTest::addColumn<int>("split");
    QTest::addColumn<bool>("ended");   // the first piece ended by a NUL, else taken after its quiet
    QTest::addColumn<bool>("answers"); // then the answer, "input;1"
    // The password has 8 bytes, so 4 cuts it into "s3&c" and "r= t", and 6 into "s3&cr=" and " t".
    // Neither piece equals the password, so a search for the whole of it in one reply would find
    // nothing to mask.
    QTest::newRow("4 and 4 bytes, then the answer") << 4 << true << true;
    // A piece that ends on "=" is a reply of a device with another
    // terminator: "xs3&cr=" and " ty" are one stream, one run of the
    // password, which only the connection's one mask sees whole.
    QTest::newRow("6 and 2 bytes, the first taken after its quiet") << 6 << false << true;
    // Both pieces are replies, but of no kind that was asked. The device therefore counts as
    // having answered wrongly, code 1, and not as silent, code 4.
    QTest::newRow("4 and 4 bytes, and no answer: 1") << 4 << true << false;
}

// A device that echoes the password in pieces, one per reply: the trace
// shows neither piece, and nothing, read across the lines as one text,
// shows 4 or more of its bytes in a row.
void tst_Ctl::traceMasksPiecesOfThePassword()
{
    QFETCH(int, split);
    QFETCH(bool, ended);
    QFETCH(bool, answers);
    const QByteArray nul(1, '\0');
    const QByteArray first = password.left(split), second = password.mid(split);
    FakeDevice::Options o;
    o.password = password;
    o.answer = [=](const QByteArray&) {
        // With a split of 6 and no NUL this sends "xs3&cr=" and, 300 ms later, " ty" with its NUL.
        // The x and y mark the outer ends, so that the trace shows where the masked part begins.
        Pieces pieces{{0, "x" + first + (ended ? nul : QByteArray())}, {300, second + "y" + nul}};
        if (answers) pieces << FakeDevice::Piece{0, "input;1" + nul};
        return pieces;
    };
    const FakeDevice device(std::move(o));
    QVERIFY(device.port() != 0);
    const Result r = run(::device() + QStringList{"--trace", "--timeout", "1000", "get", "inputs"}, device.port(),
        {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == (answers ? 0 : 1), qPrintable(why(r)));
    if (answers) QCOMPARE(r.out, QByteArray("input0=1 input1=0\n"));
    // Two views of the trace are built: traced holds the replies only, shown all lines. The "< "
    // marks and the line ends are left out, so that two pieces on neighbouring lines stand side by
    // side as a reader could join them.
    QByteArray traced, shown;
    for (const QByteArray& line : r.err.split('\n')) {
        if (line.startsWith("< ")) traced += line.mid(2);
        shown += line.startsWith("< ") ? line.mid(2) : line;
    }
    QVERIFY2(traced.startsWith("x***") && !traced.contains(first) && !traced.contains(second), qPrintable(why(r)));
    // Slides a window of 4 over the 8 bytes, five positions from "s3&c" to "r= t". The bound at +
    // 4 keeps the last window full; a shorter one would be found in harmless text.
    for (qsizetype at = 0; at + 4 <= password.size(); ++at)
        QVERIFY2(!shown.contains(password.mid(at, 4)), qPrintable("'" + password.mid(at, 4) + "' shown; " + why(r)));
}

void tst_Ctl::passwordStaysSecret_data()
{
    QTest::addColumn<QString>("via");
    QTest::newRow("ZARVO_PASSWORD") << "env";
    QTest::newRow("--password-file") << "file";
    QTest::newRow("--password-file -") << "stdin";
}

void tst_Ctl::passwordStaysSecret()
{
    QFETCH(QString, via);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("pw"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(password + "\n");
    file.close();
    // The trace is on and the rounds are 20 ms apart, so many requests that carry the password are
    // written out while the test looks.
    QStringList args = device() + QStringList{"--trace", "--interval", "20"};
    QStringList env;
    // Just the one source of the row is given, so the lines awaited below can only come from the
    // password taken that way.
    if (via == "env") env << "ZARVO_PASSWORD=%PW%";
    if (via == "file") args << "--password-file" << file.fileName();
    if (via == "stdin")
        args << "--password-file"
             << "-";

    Simulator sim(password);
    // A watch prints a line only when a value changes, so the inputs have to step or the third
    // line would never come.
    QVERIFY(sim.start({"--toggle-inputs", "50"}));
    Ctl ctl(args + QStringList{"watch"}, sim.port(), env);
    QVERIFY(ctl.started());
    // Written once the process runs and followed by closing the channel, which the other rows do
    // as well, with nothing written.
    if (via == "stdin") ctl.process.write(password + "\n");
    ctl.process.closeWriteChannel();
    Result r;
    // Lines come only once the device has taken the password.
    QVERIFY2(ctl.waitForLines(r, 3), qPrintable(why(r)));
    // Linux shows the arguments of a running process here, to other users as well by default. The
    // process has to be alive for this, so it is read before the signal.
    QFile cmdline(QString("/proc/%1/cmdline").arg(ctl.process.processId()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QByteArray line = cmdline.readAll();
    // Shows that the file was really read and belongs to this command; an empty text would pass
    // the check for the password without proving anything.
    QVERIFY(line.contains("watch"));
    QVERIFY2(!line.contains(password), line.constData());
    ::kill(pid_t(ctl.process.processId()), SIGTERM);
    QVERIFY(ctl.finish(r));
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    // The masked form must be present, for the outputs and the counters alike: that the password
    // is absent would mean little if the trace had not shown the requests at all.
    QVERIFY2(
        r.err.contains("> GET /output?PW=***&\n") && r.err.contains("> GET /counter?PW=***&\n"), qPrintable(why(r)));
    VERIFY_NO_PASSWORD(r);
    QByteArray problem;
    QVERIFY2(sim.finish(&problem), problem.constData());
}

void tst_Ctl::watchLines_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("keys"); // of every line, time first
    QTest::addColumn<int>("fewest");
    QTest::addColumn<int>("most");
    QTest::addColumn<QStringList>("simFlags"); // besides inputs that step every 200 ms
    // The order in which the program writes the values, whichever order the groups are named in.
    // The keys of each row are compared with such a list.
    const QStringList all{"time", "output0", "output1", "input0", "input1", "counter0", "counter1"};
    // Inputs step every 200 ms: about 10 changes in 2 s, after the first line.
    QTest::newRow("--csv --duration 2") << QStringList{"--csv", "--duration", "2", "watch"} << all << 7 << 12
                                        << QStringList{};
    // In 1 s the inputs step about 5 times, which with the first line makes about 6 rows. The
    // bounds 3 and 7 leave room for a slow machine but not for a row at each round.
    QTest::newRow("--csv, inputs only") << QStringList{"--csv", "--duration", "1", "watch", "inputs"}
                                        << QStringList{"time", "input0", "input1"} << 3 << 7 << QStringList{};
    // The groups are named as counters, then inputs, while the rows still put the inputs first:
    // the order of the output does not follow the arguments.
    QTest::newRow("--json --count 3") << QStringList{"--json", "--count", "3", "watch", "counters", "inputs"}
                                      << QStringList{"time", "input0", "input1", "counter0", "counter1"} << 3 << 3
                                      << QStringList{};
    // A count ends the watch by itself, so fewest and most are equal. The 10 ms interval is far
    // shorter than the 200 ms step of the inputs, so no step is missed between rounds.
    QTest::newRow("text --count 4") << QStringList{"--count", "4", "--interval", "10", "watch"} << all << 4 << 4
                                    << QStringList{};
    // No value changes: the first line, and nothing more.
    QTest::newRow("outputs never change") << QStringList{"--duration", "1", "watch", "outputs"}
                                          << QStringList{"time", "output0", "output1"} << 1 << 1 << QStringList{};
    // --every: a row at every round, changed or not.
    QTest::newRow("--every --count 5") << QStringList{"--every", "--count", "5", "--interval", "20", "watch", "outputs"}
                                       << QStringList{"time", "output0", "output1"} << 5 << 5 << QStringList{};
    // However short, a watch shows the state once.
    QTest::newRow("--duration 0.0001") << QStringList{"--duration", "0.0001", "watch", "outputs"}
                                       << QStringList{"time", "output0", "output1"} << 1 << 1 << QStringList{};
    // Rows on time although the replies come in slow pieces or in a flood.
    QTest::newRow("pieces 150 ms apart") << QStringList{"--duration", "2", "watch", "inputs"}
                                         << QStringList{"time", "input0", "input1"} << 3 << 8
                                         << QStringList{"--split", "150"};
}

// Each line parsed into its keys and values, whatever the format.
static QList<QPair<QString, QString>> fieldsOf(const QString& line, const QStringList& args, const QStringList& header)
{
    QList<QPair<QString, QString>> fields;
    // All three formats are brought to the same pairs of name and text, so watchLines() can check
    // them with one set of rules. JSON's true and false become 1 and 0, as the other two formats
    // write them.
    if (args.contains("--json")) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        // Qt's object sorts its keys; the order is checked on the text.
        for (auto it = o.begin(); it != o.end(); ++it)
            fields << QPair<QString, QString>{it.key(),
                it.value().isBool()         ? QString::number(it.value().toBool())
                    : it.value().isDouble() ? QString::number(it.value().toInteger())
                                            : it.value().toString()};
    } else if (args.contains("--csv")) {
        // The CSV header is the same whatever is watched, so cells of groups not asked for are
        // empty and are left out. A row with too few or too many cells gives no fields at all,
        // which then fails the comparison of the keys.
        const QStringList cells = line.split(',');
        for (qsizetype i = 0; i < cells.size() && i < header.size(); ++i)
            if (!cells[i].isEmpty()) fields << QPair<QString, QString>{header[i], cells[i]};
        if (cells.size() != header.size()) fields.clear();
    } else {
        // In the text form the time stands first without a name, so the name is added here; the
        // words after it are split at their "=".
        const QStringList words = line.split(' ');
        fields << QPair<QString, QString>{QString("time"), words.value(0)};
        for (const QString& w : words.mid(1))
            fields << QPair<QString, QString>{w.section('=', 0, 0), w.section('=', 1)};
    }
    return fields;
}

void tst_Ctl::watchLines()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, keys);
    QFETCH(int, fewest);
    QFETCH(int, most);
    QFETCH(QStringList, simFlags);
    Simulator sim(password);
    QVERIFY(sim.start(QStringList{"--toggle-inputs", "200"} + simFlags));
    const Result r = run(device() + args, sim.port(), {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == 0 && r.err.isEmpty(), qPrintable(why(r)));
    QStringList lines = QString::fromUtf8(r.out).split('\n');
    // Splitting text that ends with a line end leaves one empty entry. If it is not empty, the
    // last row was cut off.
    QCOMPARE(lines.takeLast(), QString()); // every line ends
    const QStringList header{"time", "output0", "output1", "input0", "input1", "counter0", "counter1", "event"};
    // takeFirst() both checks the header and removes it, so that the limits below count rows of
    // values only.
    if (args.contains("--csv")) QCOMPARE(lines.takeFirst(), header.join(','));
    QVERIFY2(lines.size() >= fewest && lines.size() <= most, qPrintable(why(r)));

    QList<QPair<QString, QString>> previous;
    QDateTime previousTime;
    bool inputsChanged = false;
    for (const QString& line : lines) {
        const auto fields = fieldsOf(line, args, header);
        QStringList names;
        for (const auto& f : fields) names << f.first;
        if (args.contains("--json")) {
            QVERIFY2(line.startsWith("{\"time\":\""), qPrintable(line));
            // Parsing has lost the order of the JSON keys, so both sides are sorted and only the
            // set is compared. For the other formats the order counts too.
            names.sort();
            QStringList sorted = keys;
            sorted.sort();
            QCOMPARE(names, sorted);
        } else {
            QCOMPARE(names, keys);
        }
        // In JSON the time is not the first field, because the parsed object sorts its keys. The
        // search cannot come back empty: the comparison of the names above has already shown that
        // "time" is there.
        const QString time = fields.first().first == "time"
            ? fields.first().second
            : std::find_if(fields.begin(), fields.end(), [](auto& f) { return f.first == "time"; })->second;
        QVERIFY2(utcTime.match(time).hasMatch(), qPrintable(line));
        const QDateTime at = QDateTime::fromString(time, Qt::ISODateWithMs);
        QVERIFY(at.isValid() && at.timeSpec() == Qt::UTC);
        // A minute either way allows for a slow run and still catches local time written with a Z,
        // except where local time is UTC.
        QVERIFY(qAbs(at.secsTo(QDateTime::currentDateTimeUtc())) < 60);
        // Equal times are allowed, since two rows may fall into the same millisecond.
        if (previousTime.isValid()) QVERIFY(at >= previousTime);
        previousTime = at;
        auto values = fields;
        // The time differs from row to row, so it is taken out before the values are compared;
        // otherwise two equal rows would look like a change.
        values.removeIf([](const auto& f) { return f.first == "time"; });
        for (const auto& [name, value] : values)
            QVERIFY2(QRegularExpression("^\\d+$").match(value).hasMatch(), qPrintable(line));
        // A line only when a value changed.
        if (!args.contains("--every")) QVERIFY2(values != previous, qPrintable(line));
        if (!previous.isEmpty()) {
            // Pairs are compared, name and value together: input0=1 is not found in a row that had
            // input0=0, and that counts as a change. The first row has nothing before it and is
            // passed over.
            for (const auto& f : values)
                if (f.first.startsWith("input") && !previous.contains(f)) inputsChanged = true;
        }
        previous = values;
    }
    // More than one row would not prove that the inputs were followed, as the counters change rows
    // too. At least one of the changes has to be in an input.
    if (lines.size() > 1 && keys.contains("input0")) QVERIFY(inputsChanged);
    VERIFY_NO_PASSWORD(r);
}

void tst_Ctl::watchEndsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("stalled"); // the reader of stdout stops reading: the pipe fills
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT, stdout full") << int(SIGINT) << true;
    QTest::newRow("SIGTERM, stdout full") << int(SIGTERM) << true;
}

void tst_Ctl::watchEndsOnSignal()
{
    QFETCH(int, signal);
    QFETCH(bool, stalled);
    Simulator sim(password);
    QVERIFY(sim.start({"--toggle-inputs", "30"}));
    // A pipe that nobody reads, as a stalled log shipper or a paused pager.
    int pipe[2] = {-1, -1};
    // With O_CLOEXEC neither end leaks into the program as an extra descriptor; only the copy made
    // on its stdout goes along. The test keeps both ends open itself, so the full pipe makes the
    // program's writes wait instead of failing for lack of a reader.
    QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);
    // Closes both ends on each way out, a failed check included. The guard is made before the Ctl
    // below, so it runs after that one is destroyed, and the program is gone before its pipe is.
    const auto closePipe = qScopeGuard([&] {
        for (int fd : pipe)
            if (fd >= 0) ::close(fd);
    });
    QStringList args = device() + QStringList{"--interval", "1", "--csv", "watch"};
    // A row at each round, 1 ms apart, fills the pipe soon. With rows on changes only, one each 30
    // ms, that would take far longer.
    if (stalled) args.prepend("--every");
    Ctl ctl(args, sim.port(), {"ZARVO_PASSWORD=%PW%"}, stalled ? pipe[1] : -1);
    QVERIFY(ctl.started());
    Result r;
    if (stalled) {
        // Asks the kernel for the capacity instead of assuming one. On Linux it is commonly 65536
        // bytes, of which more than 32768 have to be held before the pipe may count as full.
        const int size = ::fcntl(pipe[0], F_GETPIPE_SZ);
        int held = 0;
        // Full once what it holds stops growing (a row does not fill a page's rest).
        int before = -1;
        // Each check notes the last level, waits 100 ms and reads the new one. Equal levels alone
        // would also be seen before the program has written its first row, and more than half
        // alone while it is still writing, so both are required.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         before = held;
                         QTest::qWait(100);
                         return ::ioctl(pipe[0], FIONREAD, &held) == 0 && held > size / 2 && held == before;
                     },
                     runMs),
            qPrintable(QString("%1 of %2 bytes in the pipe").arg(held).arg(size)));
    } else {
        QVERIFY2(ctl.waitForLines(r, 4), qPrintable(why(r)));
    }
    ::kill(pid_t(ctl.process.processId()), signal);
    // A tighter limit than the usual one. In the stalled rows the program sits on output that
    // nobody takes, and the signal has to end it without that output ever being written.
    QVERIFY2(ctl.finish(r, 2000), qPrintable("still running 2 s after the signal; " + why(r)));
    QVERIFY2(r.code == 0 && r.err.isEmpty(), qPrintable(why(r)));
    // An end by signal must not cut a row in half. In the stalled rows stdout is the pipe, so
    // there is nothing here to look at.
    if (!stalled) QVERIFY(r.out.endsWith('\n'));
    QByteArray problem;
    QVERIFY2(sim.finish(&problem), problem.constData());
}

void tst_Ctl::watchAfterTheDeviceRestarts_data()
{
    QTest::addColumn<bool>("reconnect");
    QTest::addColumn<bool>("json");
    QTest::newRow("connects again") << true << false;
    QTest::newRow("--json: link events") << true << true;
    QTest::newRow("--no-reconnect") << false << false;
}

void tst_Ctl::watchAfterTheDeviceRestarts()
{
    QFETCH(bool, reconnect);
    QFETCH(bool, json);
    // Held by pointer so that the device can be destroyed in the middle of the test while its port
    // number lives on for the second one.
    auto first = std::make_unique<Simulator>(password);
    QVERIFY(first->start());
    const quint16 port = first->port();
    QStringList args = device() + QStringList{"--interval", "50", "watch", "outputs", "counters"};
    if (!reconnect) args.prepend("--no-reconnect");
    if (json) args.prepend("--json");
    Ctl ctl(args, port, {"ZARVO_PASSWORD=%PW%"});
    QVERIFY(ctl.started());
    Result r;
    QVERIFY2(ctl.waitForLines(r, 1), qPrintable(why(r)));
    // A new simulator starts with the outputs off and the counters at 0, so this is the whole
    // first row after its time.
    QVERIFY(r.out.endsWith(json ? "\"output0\":false,\"output1\":false,\"counter0\":0,\"counter1\":0}\n"
                                : " output0=0 output1=0 counter0=0 counter1=0\n"));

    first.reset(); // killed: the connection drops
    const QByteArray lost = "zarvo-ctl: connection to 127.0.0.1:" + QByteArray::number(port) + " lost: ";
    QVERIFY2(ctl.waitForError(r, lost), qPrintable(why(r)));
    if (!reconnect) {
        QVERIFY(ctl.finish(r));
        // Without reconnecting the loss is an error like any other: code 3 and exactly one line,
        // with no notice of another attempt.
        QVERIFY2(r.code == 3 && r.err.count('\n') == 1, qPrintable(why(r)));
        return;
    }
    QVERIFY2(r.err.contains("; connecting again in 0.5 s\n"), qPrintable(why(r)));
    // Down long enough for a refused attempt and a longer pause.
    QVERIFY2(ctl.waitForError(
                 r, "Connection refused (tried 127.0.0.1:" + QByteArray::number(port) + "); connecting again in 1 s\n"),
        qPrintable(why(r)));

    // Started only after a refused attempt has been seen, so the reconnect has to survive at least
    // one failure. It must have the old port, because the watch goes back to the address it was
    // given.
    Simulator second(password);
    QVERIFY(second.start({"--port", QString::number(port)}));
    QCOMPARE(second.port(), port);
    // The 9 marks the second device: a row that ends in counter1=9 cannot be left over from the
    // first, where the counter was 0.
    QVERIFY(!second.ask("counter 1 9", "state: ").isEmpty());
    QVERIFY2(ctl.waitForError(r, "zarvo-ctl: connected again to 127.0.0.1:" + QByteArray::number(port) + "\n"),
        qPrintable(why(r)));
    // The text form prints just the rows of values, one before the loss and one after. JSON adds a
    // row for the loss and one for the new connection between them, which makes four.
    QVERIFY2(ctl.waitForLines(r, json ? 4 : 2), qPrintable(why(r)));
    const QList<QByteArray> rows = r.out.split('\n');
    if (json) {
        // The link's events are rows too, between the rows of values.
        QVERIFY2(QRegularExpression(
                     R"(^\{"time":"[^"]+","event":"lost","error":"connection to 127\.0\.0\.1:\d+ lost: .*"\}$)")
                     .match(QString::fromUtf8(rows.at(1)))
                     .hasMatch(),
            qPrintable(why(r)));
        QVERIFY2(QRegularExpression(R"(^\{"time":"[^"]+","event":"connected"\}$)")
                     .match(QString::fromUtf8(rows.at(2)))
                     .hasMatch(),
            qPrintable(why(r)));
        QVERIFY2(
            rows.at(3).endsWith(R"("output0":false,"output1":false,"counter0":0,"counter1":9})"), qPrintable(why(r)));
    } else {
        QVERIFY2(rows.at(1).endsWith(" output0=0 output1=0 counter0=0 counter1=9"), qPrintable(why(r)));
    }
    ::kill(pid_t(ctl.process.processId()), SIGTERM);
    QVERIFY(ctl.finish(r));
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    VERIFY_NO_PASSWORD(r);
}

void tst_Ctl::unresolvedName()
{
    // A name lookup may send a query off the machine; this runs only in a
    // network namespace of its own.
    if (qEnvironmentVariable("ZARVO_OWN_NETNS") != "1") QSKIP("needs a network namespace of its own");
    // Names under ".invalid" are reserved never to exist, so the look-up has to fail whatever name
    // service answers. Code 3 is the one for no connection.
    const Result r = run({"--host", "device.invalid", "get", "inputs"}, 0, {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == 3 && r.out.isEmpty(), qPrintable(why(r)));
    QVERIFY2(r.err.startsWith("zarvo-ctl: cannot find the device 'device.invalid': ") && r.err.count('\n') == 1,
        qPrintable(why(r)));
}

void tst_Ctl::silentNameServer_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("signal"); // sent once the look-up has begun; 0: none
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("bounded by --timeout: 3")
        << QStringList{"--timeout", "1000", "get", "inputs"} << 0 << 3
        << QByteArray("zarvo-ctl: cannot find the device 'device.example': no answer from the name service within "
                      "1000 ms\n");
    QTest::newRow("bounded by --connect-timeout, watch: 3")
        << QStringList{"--connect-timeout", "500", "watch"} << 0 << 3
        << QByteArray("zarvo-ctl: cannot find the device 'device.example': no answer from the name service within "
                      "500 ms\n");
    // The 20 s allowed are far more than the test waits, so an end within a second can only come
    // from the signal. Being stopped while it still looks for the device is no error for a watch,
    // hence code 0 and no message.
    QTest::newRow("SIGTERM during a watch's look-up: 0")
        << QStringList{"--timeout", "20000", "watch"} << int(SIGTERM) << 0 << QByteArray();
    QTest::newRow("SIGINT during a watch's look-up: 0")
        << QStringList{"--timeout", "20000", "watch"} << int(SIGINT) << 0 << QByteArray();
}

// A name server that takes every query and never answers: the resolver
// would wait its own timeouts, times its attempts.
void tst_Ctl::silentNameServer()
{
    QFETCH(QStringList, args);
    QFETCH(int, signal);
    QFETCH(int, code);
    QFETCH(QByteArray, err);
    // Only where this test's namespace names 127.0.0.1 as the name server.
    if (qEnvironmentVariable("ZARVO_OWN_RESOLVER") != "1") QSKIP("needs a network namespace with its own resolv.conf");
    // A real socket on the port of the name service is what makes the server silent. Without one,
    // the kernel would report the port as unreachable and the look-up could fail at once.
    // Close-on-exec keeps the program from holding it too.
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(dns >= 0 && ::bind(dns, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);

    QElapsedTimer clock;
    // Started before the program, so the time includes its start. In the signal rows it is set
    // back to zero later, and then measures only how long the program takes to end.
    clock.start();
    Ctl ctl(QStringList{"--host", "device.example", "--port", "80"} + args, 0, {"ZARVO_PASSWORD=%PW%"});
    QVERIFY(ctl.started());
    Result r;
    if (signal != 0) {
        // The query has reached the name server: the look-up is under way.
        pollfd p{dns, POLLIN, 0};
        // Only waits until a query can be read and leaves it unread. It proves that the look-up
        // has begun, where a fixed pause could send the signal too early, before the program is
        // ready for it.
        QVERIFY(::poll(&p, 1, 5000) == 1);
        clock.restart();
        ::kill(pid_t(ctl.process.processId()), signal);
    }
    QVERIFY(ctl.finish(r));
    // Taken as soon as the program has ended, so that the checks and the cleaning up below do not
    // count.
    const qint64 tookMs = clock.elapsed();
    ::close(dns);
    QVERIFY2(r.code == code && r.out.isEmpty(), qPrintable(why(r)));
    QCOMPARE(r.err, err);
    // The resolver alone would take 5 s or more.
    QVERIFY2(tookMs < (signal != 0 ? 1000 : 2500), qPrintable(QString::number(tookMs) + " ms; " + why(r)));
}

void tst_Ctl::everyAddress_data()
{
    QTest::addColumn<QString>("first"); // what the name's first address, ::1, does
    QTest::newRow("::1 drops the attempt") << "drops";
    QTest::newRow("::1 refuses") << "refuses";
}

// A name with an IPv6 and an IPv4 address, of which only the second takes
// connections: the device is reached, well within --connect-timeout.
void tst_Ctl::everyAddress()
{
    QFETCH(QString, first);
    if (qEnvironmentVariable("ZARVO_OWN_RESOLVER") != "1") QSKIP("needs a network namespace with its own /etc/hosts");
    const FakeDevice listening(listener("output;1\n"));
    QVERIFY(listening.port() != 0);
    const QString port = QString::number(listening.port());
    if (first == "drops") {
        // The namespace is this test's own: its firewall touches nothing else.
        QProcess nft;
        // Dropped packets get no answer, so the attempt on ::1 hangs instead of failing. That is
        // the harder case: the program must try the second address while the first is still open.
        nft.start("sh",
            {"-c",
                "nft add table inet zarvo && nft add chain inet zarvo in '{ type filter hook input "
                "priority 0; }' && nft add rule inet zarvo in ip6 daddr ::1 tcp dport "
                    + port + " drop"});
        QVERIFY(nft.waitForFinished(Simulator::waitMs) && nft.exitCode() == 0);
    }
    // Deletes the table whichever way the test ends, since a leftover one would drop the next
    // row's packets or clash with its rules. In the row without a firewall there is nothing to
    // delete, and the result is not looked at.
    const auto cleanUp = qScopeGuard([] { QProcess::execute("nft", {"delete", "table", "inet", "zarvo"}); });
    QElapsedTimer clock;
    clock.start();
    const Result r
        = run({"--host", "device.both", "--port", port, "--connect-timeout", "3000", "--trace", "get", "outputs"}, 0,
            {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == 0 && r.out == "output0=1 output1=0\n", qPrintable(why(r)));
    // Both attempts have to show, IPv6 first. Going straight to the IPv4 address would give the
    // same output and prove nothing about the second try.
    QVERIFY2(r.err.startsWith("* connecting to [::1]:" + port.toUtf8() + "\n* connecting to 127.0.0.1:"),
        qPrintable(why(r)));
    // One stagger, not the connect timeout.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed()) + " ms; " + why(r)));
}

void tst_Ctl::writeErrors_data()
{
    QTest::addColumn<QString>("shell"); // runs zarvo-ctl as "$0" "$@"; ends with its exit code
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<bool>("asks"); // whether the device is asked anything
    // The reason at the end is the system's text for the error: ENOSPC, EPIPE and EBADF in this
    // order. Code 5 is kept for output that could not be written, apart from any trouble with the
    // device.
    const QByteArray noSpace = "zarvo-ctl: could not write the output: No space left on device\n";
    const QByteArray brokenPipe = "zarvo-ctl: could not write the output: Broken pipe\n";
    const QByteArray closed = "zarvo-ctl: could not write the output: Bad file descriptor\n";
    // Each write to /dev/full fails with ENOSPC, so this stands for a full disk. The device is
    // asked first, as the fault shows only when the answer is written.
    QTest::newRow("get >/dev/full") << R"(exec "$0" "$@" >/dev/full)" << QStringList{"get", "inputs"} << 5 << noSpace
                                    << true;
    QTest::newRow("watch >/dev/full") << R"(exec "$0" "$@" >/dev/full)" << QStringList{"watch"} << 5 << noSpace << true;
    QTest::newRow("--json get >/dev/full")
        << R"(exec "$0" "$@" >/dev/full)" << QStringList{"--json", "get", "outputs"} << 5 << noSpace << true;
    // As under systemd, which ignores SIGPIPE: the watch must stop at once.
    QTest::newRow("watch | head -1, SIGPIPE ignored")
        << R"(trap '' PIPE; "$0" "$@" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]})"
        << QStringList{"--every", "--interval", "20", "watch"} << 5 << brokenPipe << true;
    // Nothing changes, so nothing is written after the first row: the
    // reader's going is seen without a write, and ends the watch as a
    // write would have.
    QTest::newRow("watch | head -1, nothing changes, SIGPIPE ignored")
        << R"(trap '' PIPE; "$0" "$@" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]})"
        << QStringList{"--interval", "100", "watch", "outputs"} << 5 << brokenPipe << true;
    // Here SIGPIPE has its default action and ends the program, which a shell reports as 128 plus
    // the signal's number, 141 on Linux. PIPESTATUS[0] is the code of zarvo-ctl; without it the
    // shell would end with that of head.
    QTest::newRow("watch | head -1, nothing changes: SIGPIPE")
        << R"("$0" "$@" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]})"
        << QStringList{"--interval", "100", "watch", "outputs"} << 128 + SIGPIPE << QByteArray() << true;
    // A closed stdout would be the device's socket: refused before it connects.
    QTest::newRow("get, stdout closed") << R"(exec "$0" "$@" >&-)" << QStringList{"get", "inputs"} << 5 << closed
                                        << false;
    QTest::newRow("watch, stdout closed") << R"(exec "$0" "$@" >&-)" << QStringList{"watch"} << 5 << closed << false;
}

void tst_Ctl::writeErrors()
{
    QFETCH(QString, shell);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QByteArray, err);
    QFETCH(bool, asks);
    Simulator sim(password);
    QVERIFY(sim.start());
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("ZARVO_PASSWORD", QString::fromUtf8(password));
    QProcess process;
    process.setProcessEnvironment(e);
    // bash takes the first word after the script as "$0" and the rest as "$@". The path and the
    // arguments thus reach the program without being parsed by the shell again.
    QStringList all{"-c", shell, CTL_PATH};
    for (const QString& a : device() + args) all << Ctl::expand(a, sim.port());
    QElapsedTimer clock;
    clock.start();
    process.start("bash", all);
    QVERIFY(process.waitForStarted(Simulator::waitMs));
    QVERIFY2(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, runMs), "did not stop");
    Result r{process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    QVERIFY2(r.code == code, qPrintable(why(r)));
    // Within a second of its reader going, with room for a busy machine.
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed()) + " ms; " + why(r)));
    QCOMPARE(r.err, err);
    // The device's own count of the bytes it received. For a closed stdout it must be 0: the
    // program has to refuse before it sends anything, which its exit code alone would not show.
    const qint64 bytesIn = field(sim.stats(), "bytes-in");
    QVERIFY2(asks ? bytesIn > 0 : bytesIn == 0, qPrintable(QString::number(bytesIn) + " bytes in; " + why(r)));
    QByteArray problem;
    QVERIFY2(sim.finish(&problem), problem.constData());
}

// Standard error closed: the trace goes nowhere, and not to the device.
void tst_Ctl::closedStandardError()
{
    Simulator sim(password);
    QVERIFY(sim.start());
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("ZARVO_PASSWORD", QString::fromUtf8(password));
    QProcess process;
    process.setProcessEnvironment(e);
    // With descriptor 2 free, the next one opened could get that number. If that were the
    // connection, the trace would be written to the device as if it were a request.
    QStringList all{"-c", R"(exec "$0" "$@" 2>&-)", CTL_PATH};
    for (const QString& a :
        device() + QStringList{"--trace", "--every", "--count", "3", "--interval", "20", "watch", "outputs"})
        all << Ctl::expand(a, sim.port());
    process.start("bash", all);
    QVERIFY(process.waitForStarted(Simulator::waitMs));
    QVERIFY2(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, runMs), "did not stop");
    const Result r{process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    QVERIFY2(r.code == 0 && r.out.count('\n') == 3, qPrintable(why(r)));
    const QByteArray stats = sim.stats();
    // Three rounds of one group make three requests. A trace line sent by mistake would raise one
    // of the two numbers, as an extra request or as a rejected one.
    QVERIFY2(field(stats, "requests") == 3 && field(stats, "rejected") == 0, stats.constData());
    QByteArray problem;
    QVERIFY2(sim.finish(&problem), problem.constData());
}

// A device that takes connections but answers nothing (stopped, hung) is
// not back: "connected again" comes only with an answered round.
void tst_Ctl::stoppedDeviceIsNotBack()
{
    Simulator sim(password);
    QVERIFY(sim.start());
    // A timeout of 200 ms lets an unanswered round fail quickly, so the growing pauses between
    // attempts fit into the 6 s allowed below.
    Ctl ctl(device() + QStringList{"--timeout", "200", "--interval", "20", "watch", "outputs"}, sim.port(),
        {"ZARVO_PASSWORD=%PW%"});
    QVERIFY(ctl.started());
    Result r;
    QVERIFY2(ctl.waitForLines(r, 1), qPrintable(why(r)));
    // The id of the simulator, not of the program under test: the device is the one to be stopped
    // and continued.
    const pid_t device = pid_t(sim.process().processId());
    ::kill(device, SIGSTOP);
    // Rounds unanswered, connections taken by the kernel: at least two
    // attempts (0.5 s and 1 s pauses).
    const bool attempts = ctl.waitForError(r, "; connecting again in 2 s\n", 6000);
    // Copied before the device goes on, because from then on a "connected again" is right and
    // would spoil the check. The results are looked at only after SIGCONT, so a failed check does
    // not leave a stopped process behind.
    const QByteArray whileStopped = r.err;
    ::kill(device, SIGCONT);
    QVERIFY2(attempts, qPrintable(why(r)));
    QVERIFY2(!whileStopped.contains("connected again"), qPrintable(why(r)));
    QVERIFY2(whileStopped.contains(": no answer about the outputs within"), qPrintable(why(r)));
    QVERIFY2(ctl.waitForError(r, "zarvo-ctl: connected again to 127.0.0.1:"), qPrintable(why(r)));
    ::kill(pid_t(ctl.process.processId()), SIGTERM);
    QVERIFY(ctl.finish(r));
    // The message may come once only: the attempts on which the connection was made but no answer
    // followed must not have announced a return.
    QVERIFY2(r.code == 0 && r.err.count("connected again") == 1, qPrintable(why(r)));
}

// A round that goes wrong is told and handled like a drop, not an exit.
void tst_Ctl::watchGoesOnAfterABadRound()
{
    const auto script = scripted("misreads once");
    QVERIFY(script && script->port() != 0);
    // The third round comes about 100 ms after the first and is the bad one; the pause of 0.5 s
    // after it still leaves time for good rounds before 1.5 s are over. The values never change,
    // so the second row expected below comes from the new connection alone.
    const Result r = run(device() + QStringList{"--interval", "50", "--duration", "1.5", "watch", "outputs"},
        script->port(), {"ZARVO_PASSWORD=%PW%"});
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    QVERIFY2(r.err.contains("zarvo-ctl: the device sent an unreadable reply 'output;x\\x00': the outputs are not one "
                            "of 0, 1, 2, 3: 'x'; connecting again in 0.5 s\n")
            && r.err.contains("zarvo-ctl: connected again to 127.0.0.1:"),
        qPrintable(why(r)));
    // The first row, and the state again once the link is back.
    QVERIFY2(r.out.count(" output0=1 output1=0\n") == 2, qPrintable(why(r)));
}

void tst_Ctl::watchFindsACloseInItsPause_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::newRow("NUL") << QByteArray("answers, then closes");
    QTest::newRow("its own terminator, taken at the close") << QByteArray("answers with '#', then closes");
}

// A device that closes 50 ms after its answer, early in a pause of 5 s: the
// watch tells the loss then, not at a next round that a --duration of 2 s
// never reaches.
void tst_Ctl::watchFindsACloseInItsPause()
{
    QFETCH(QByteArray, script);
    const auto device = scripted(script);
    QVERIFY(device && device->port() != 0);
    // In 2 s there is one round only, at the start; the next would be due after 5 s. A loss
    // reported at all has therefore been noticed during the pause.
    const Result r = run(::device() + QStringList{"--interval", "5000", "--duration", "2", "watch", "outputs"},
        device->port(), {"ZARVO_PASSWORD=%PW%"});
    // The duration ran out as asked, so the code is 0 although the link was down at that moment.
    QVERIFY2(r.code == 0, qPrintable(why(r)));
    QVERIFY2(r.out.contains(" output0=1 output1=0\n"), qPrintable(why(r)));
    QVERIFY2(r.err.startsWith("zarvo-ctl: connection to 127.0.0.1:" + QByteArray::number(device->port())
                 + " lost: closed by the device; connecting again in 0.5 s\n"),
        qPrintable(why(r)));
}

// Once the password is read, the process may not be dumped or traced: its
// /proc files (its environment, its memory) then belong to root, not to the
// user who runs it.
void tst_Ctl::notDumpable()
{
    // Only root can start the program as someone else. Run as root itself, its /proc files would
    // belong to root anyway and the check would prove nothing.
    if (::geteuid() != 0) QSKIP("needs root, to run zarvo-ctl as another user");
    if (QStandardPaths::findExecutable("setpriv").isEmpty()) QSKIP("needs setpriv");
    Simulator sim(password);
    QVERIFY(sim.start());
    // Starts from an empty environment, so the password is the only thing in it.
    QProcessEnvironment e;
    e.insert("ZARVO_PASSWORD", QString::fromUtf8(password));
    QProcess process;
    process.setProcessEnvironment(e);
    // setpriv changes the user and the groups and then becomes the program by exec, so the process
    // id stays the same and can be used below for /proc and for the signal.
    QStringList args{"--reuid=65534", "--regid=65534", "--clear-groups", CTL_PATH};
    for (const QString& a : device() + QStringList{"--interval", "50", "watch"}) args << Ctl::expand(a, sim.port());
    process.start("setpriv", args);
    QVERIFY(process.waitForStarted(Simulator::waitMs));
    // A first row means that the password has been read and used, the moment from which the
    // protection has to hold. The second condition ends the wait early if the program stops by
    // itself.
    QVERIFY(QTest::qWaitFor([&] { return process.canReadLine() || process.state() != QProcess::Running; }, runMs));
    QCOMPARE(process.state(), QProcess::Running);
    struct stat entry { };
    // Looked up while the process runs, as the entry goes away with it. The owner is compared only
    // after the process has been ended, so that a failed comparison leaves nothing running.
    QVERIFY(::stat(qPrintable(QString("/proc/%1/environ").arg(process.processId())), &entry) == 0);
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(Simulator::waitMs));
    QCOMPARE(entry.st_uid, uid_t(0));
    QCOMPARE(process.exitCode(), 0);
}

void tst_Ctl::completion_data()
{
    QTest::addColumn<QString>("line"); // what is typed, the cursor at its end
    QTest::addColumn<QString>("offered");
    QTest::newRow("commands") << "zarvo-ctl "
                              << "get set clear watch";
    QTest::newRow("after --port=VALUE") << "zarvo-ctl --port=80 g"
                                        << "get";
    QTest::newRow("after --timeout VALUE") << "zarvo-ctl --timeout 500 set output0 "
                                           << "on off";
    // The offer is "/dev" without the option before it: bash treats "=" as a word of its own, so
    // only the part behind it is replaced.
    QTest::newRow("a value after =") << "zarvo-ctl --password-file=/de"
                                     << "/dev";
    QTest::newRow("a file after --password-file") << "zarvo-ctl --password-file /de"
                                                  << "/dev";
    QTest::newRow("a host after --host") << "zarvo-ctl --host localh"
                                         << "localhost";
    QTest::newRow("no value for a number") << "zarvo-ctl --count="
                                           << "";
    // A group that is already typed is not offered again, in line with the program, which refuses
    // the same group twice.
    QTest::newRow("watch: each group once") << "zarvo-ctl watch inputs "
                                            << "outputs counters";
    QTest::newRow("watch: all given") << "zarvo-ctl --csv watch counters outputs inputs "
                                      << "";
    QTest::newRow("options") << "zarvo-ctl --no-"
                             << "--no-password --no-reconnect";
}

// The completion run by bash as bash runs it for a Tab.
void tst_Ctl::completion()
{
    QFETCH(QString, line);
    QFETCH(QString, offered);
    // The script below gets the completion file as "$0" and the typed line as "$1". "zarvo-ctl
    // --port=80 g" becomes the five words zarvo-ctl, --port, =, 80 and g, and COMP_CWORD is 4, the
    // last. A line that ends in a blank gets an empty last word, since a new word is then being
    // started.
    QProcess bash;
    // COMP_WORDS as bash fills them: split at blanks, and "=" a word of its own.
    const char* complete = R"(source "$0"; COMP_LINE=$1; COMP_POINT=${#1}; COMP_WORDS=()
for w in $1; do
    while [[ $w == *=* ]]; do COMP_WORDS+=("${w%%=*}" "="); w=${w#*=}; done
    [[ -n $w ]] && COMP_WORDS+=("$w")
done
[[ $1 == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zarvo_ctl; echo "${COMPREPLY[*]}")";
    // Host names come from the file in HOSTFILE, as in a shell that sets
    // it: a root without /etc/hosts knows none.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile hosts(dir.filePath("hosts"));
    QVERIFY(hosts.open(QIODevice::WriteOnly) && hosts.write("127.0.0.1 localhost\n") > 0);
    hosts.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOSTFILE", hosts.fileName());
    bash.setProcessEnvironment(env);
    bash.start("bash", {"-c", complete, CTL_SOURCE_DIR "/zarvo-ctl.bash-completion", line});
    QVERIFY(bash.waitForFinished(Simulator::waitMs));
    // An error inside the completion goes to stderr and may still leave a plausible offer, so it
    // is checked before the offer itself.
    QCOMPARE(bash.readAllStandardError(), QByteArray());
    // echo prints a line end even when nothing is offered; trimmed, that compares equal to the
    // empty text of such rows.
    QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()).trimmed(), offered);
}

// No window is opened here, so a core application is enough and the test runs on a machine without
// a display. It still has an event loop, which the devices of this test need to answer.
QTEST_GUILESS_MAIN(tst_Ctl)
#include "tst_Ctl.moc"
