/*
 * Turns text from standard input into commands on one of the simulated devices and reports through
 * SimLog. The event loop calls onReadable when stdin has data; it gathers bytes in m_pending, cuts
 * them at newlines and hands lines of acceptable length to run, which checks a command's words
 * before it changes anything. m_current selects the device behind state() and server(), so a
 * device command decides where the later ones go. Quitting is only signalled here; whoever is
 * connected to quitRequested acts on it.
 */
#include "Console.h"

#include "DeviceServer.h"
#include "DeviceState.h"
#include "zarvo/IntConv.h"
#include "SimLog.h"

#include <QList>

#include <cerrno>
#include <limits>
#include <optional>
#include <unistd.h>

namespace {

// In bytes, without the newline but with any surrounding spaces: a line of 1024 still runs, one of
// 1025 does not.
constexpr qsizetype longestCommandLine = 1024;

std::optional<std::uint64_t> number(const QByteArray& text, std::uint64_t maximum)
{
    return decimalFrom(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), maximum);
}

void complain(std::string_view what)
{
    SimLog::line("error: " + std::string(what));
}

} // namespace

// The Device pointers are used but never deleted here, so the states and servers must outlive the
// console.
Console::Console(std::vector<Device> devices, QObject* parent)
    : QObject(parent)
    , m_devices(std::move(devices))
    , m_notifier(STDIN_FILENO, QSocketNotifier::Read, this)
{
    connect(&m_notifier, &QSocketNotifier::activated, this, &Console::onReadable);
}

void Console::onReadable()
{
    char chunk[4096];
    // One read per notification: the notifier said it will not block.
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // Nothing was taken, so m_pending stays as it is and the next notification reads again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        // End of input (or an unreadable stdin): stop watching it, or the
        // notifier would fire for ever, and go on serving.
        m_notifier.setEnabled(false);
        // A last command without a newline still runs, unless it is the tail of a line already
        // refused as too long.
        if (!m_pending.isEmpty() && !m_discarding) run(m_pending);
        m_pending.clear();
        SimLog::line("stdin closed: no more commands, still serving");
        return;
    }
    m_pending.append(chunk, n);
    qsizetype newline;
    // One read may bring several commands. They run in order, so "device 1" followed by "input 0
    // 1" in the same chunk sets the input on device 1.
    while ((newline = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(newline);
        m_pending.remove(0, newline + 1);
        if (m_discarding)
            m_discarding = false; // the end of the long line: the next one counts
        else if (line.size() > longestCommandLine)
            complainTooLong();
        else
            run(line);
    }
    // A line of 10000 bytes read as 4096, 4096 and 1808 is complained about once, at the first
    // chunk; the second is dropped, and the newline in the third ends the discarding.
    if (m_pending.size() > longestCommandLine) {
        // Bounded memory: the rest of this line is dropped as it comes.
        if (!m_discarding) complainTooLong();
        m_discarding = true;
        m_pending.clear();
    }
}

void Console::complainTooLong()
{
    complain("command line longer than " + std::to_string(longestCommandLine) + " bytes, ignored");
}

void Console::run(const QByteArray& line)
{
    // simplified() also strips a carriage return and collapses runs of blanks, so no word is empty
    // except the single one that a blank line yields; constFirst() therefore has an element to
    // return.
    const QList<QByteArray> words = line.simplified().split(' ');
    const QByteArray& command = words.constFirst();
    if (command.isEmpty()) return;

    if (command == "input" || command == "counter") {
        const bool isInput = command == "input";
        // The word count is tested before indexing; a wrong count leaves both values empty and
        // ends in the usage message.
        const auto channel = words.size() == 3 ? number(words[1], 1) : std::nullopt;
        const auto value = words.size() == 3 ? number(words[2], isInput ? 1 : std::numeric_limits<std::uint32_t>::max())
                                             : std::nullopt;
        if (!channel || !value) {
            complain(isInput ? "usage: input I 0|1 (I is 0 or 1)"
                             : "usage: counter I N (I is 0 or 1, N from 0 to 4294967295)");
            return;
        }
        const int i = static_cast<int>(*channel);
        if (isInput)
            state().setInput(i, *value != 0);
        else
            state().setCounter(i, static_cast<std::uint32_t>(*value));
        printState();
    } else if (command == "device") {
        // With two devices the highest K is 1. A refused K leaves m_current alone, which state()
        // and server() use as an index without checking.
        const auto k = words.size() == 2 ? number(words[1], m_devices.size() - 1) : std::nullopt;
        if (!k) {
            complain("usage: device K (K from 0 to " + std::to_string(m_devices.size() - 1) + ")");
            return;
        }
        m_current = static_cast<std::size_t>(*k);
        SimLog::line(
            "device " + std::to_string(m_current) + ": listening on " + server().listeningAddress().toStdString());
    } else if (command == "outputs" || command == "status") {
        printState();
    } else if (command == "stats") {
        printStats();
    } else if (command == "help") {
        printHelp();
    } else if (command == "quit") {
        SimLog::line("quitting");
        emit quitRequested();
    } else {
        complain("unknown command \"" + SimLog::printable(command.toStdString(), {}, 40) + "\" (try help)");
    }
}

void Console::printState() const
{
    SimLog::line("state: outputs=" + std::to_string(state().outputs()) + " inputs=" + std::to_string(state().inputs())
        + " counter0=" + std::to_string(state().counter(0)) + " counter1=" + std::to_string(state().counter(1)));
}

void Console::printStats() const
{
    // Figures of the current device only, not a sum over all of them.
    const SimStats& s = server().stats();
    SimLog::line("stats: requests=" + std::to_string(s.requests) + " rejected=" + std::to_string(s.rejected)
        + " replies=" + std::to_string(s.replies) + " bytes-in=" + std::to_string(s.bytesIn) + " clients="
        + std::to_string(server().clientCount()) + " pending=" + std::to_string(server().pendingRequestBytes()));
}

// Keep in step with the branches of run(). The final newline matters too: printHelp removes the
// last character.
const char* const Console::commands = "  device K       send the commands that follow to device K (--devices)\n"
                                      "  input I 0|1    set input I (0 or 1); a rising edge counts\n"
                                      "  counter I N    set counter I to N (0 to 4294967295)\n"
                                      "  outputs        print the state (same as status)\n"
                                      "  status         print the state of outputs, inputs and counters\n"
                                      "  stats          print requests received and replies sent since start\n"
                                      "  help           list these commands\n"
                                      "  quit           stop the simulator\n";

void Console::printHelp()
{
    std::string text = std::string("commands:\n") + commands;
    text.pop_back(); // SimLog::line ends the line itself
    SimLog::line(text);
}
