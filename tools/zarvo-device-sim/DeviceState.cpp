/*
 * Each request changes or reads two bit masks and two counters, and its reply is built from the
 * values after the change.
 */
#include "DeviceState.h"

std::string DeviceState::answer(Action action, int channel)
{
    const unsigned bit = 1u << index(channel);
    switch (action) {
    case Action::SwitchOn: m_outputs |= bit; return outputReply();
    case Action::SwitchOff: m_outputs &= ~bit; return outputReply();
    case Action::ReadOutputs:
        // The flip is stored, so a later switch request starts from it: outputs 1 become 2, then 1
        // again.
        if (m_alternateOutputs) m_outputs ^= 3u;
        return outputReply();
    case Action::ReadInputs: return inputReply();
    case Action::ReadCounter: return counterReply(channel);
    case Action::ReadBothCounters: return countersReply();
    case Action::ClearCounter: m_counters[index(channel)] = 0; return counterReply(channel);
    case Action::ClearBothCounters: m_counters = {}; return countersReply();
    }
    return {};
}

void DeviceState::setInput(int channel, bool on)
{
    const unsigned bit = 1u << index(channel);
    setInputs(on ? (m_inputs | bit) : (m_inputs & ~bit));
}

void DeviceState::setInputs(unsigned bits)
{
    // Wraps stepInputs: 3 + 1 = 4 becomes 0, which has no rising edge.
    bits &= 3u;
    // Needs the old m_inputs, hence its update comes last. From 1 to 2, rising is 2 and only
    // counter 1 goes up.
    const unsigned rising = bits & ~m_inputs;
    for (std::size_t i = 0; i < m_counters.size(); ++i) {
        if (rising & (1u << i)) ++m_counters[i]; // unsigned: wraps after 2^32 - 1 like a hardware counter
    }
    m_inputs = bits;
}

std::string DeviceState::outputReply() const
{
    return "output;" + std::to_string(m_outputs);
}

std::string DeviceState::inputReply() const
{
    return "input;" + std::to_string(m_inputs);
}

std::string DeviceState::counterReply(int channel) const
{
    // Any non-zero channel is named counter1.
    return "counter" + std::to_string(index(channel)) + ";" + std::to_string(counter(channel));
}

std::string DeviceState::countersReply() const
{
    return "counter;" + std::to_string(m_counters[0]) + ";" + std::to_string(m_counters[1]);
}
