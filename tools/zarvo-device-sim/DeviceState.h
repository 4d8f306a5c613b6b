#pragma once
// What the simulated device holds: two outputs, two inputs and two counters
// that count the rising edges of their inputs. Plain C++; replies are built
// here without their terminator, which belongs to the connection.

#include "RequestForms.h"

#include <array>
#include <cstdint>
#include <string>

class DeviceState {
public:
    // Flip both outputs before each "read outputs" answer, so that every
    // output reply differs from the one before.
    void setAlternateOutputs(bool on) { m_alternateOutputs = on; }

    // Carries out one request and returns the reply to it.
    std::string answer(Action action, int channel);

    // Sets one input (a channel other than 0 means 1); a 0 -> 1 change counts.
    void setInput(int channel, bool on);
    // Sets both inputs from bits 0 and 1, counting each rising edge.
    void setInputs(unsigned bits);
    // The inputs count up 0, 1, 2, 3, 0, ... on their two bits.
    void stepInputs() { setInputs(m_inputs + 1); }
    void setCounter(int channel, std::uint32_t value) { m_counters[index(channel)] = value; }

    unsigned outputs() const { return m_outputs; }
    unsigned inputs() const { return m_inputs; }
    std::uint32_t counter(int channel) const { return m_counters[index(channel)]; }

    std::string outputReply() const;             // "output;V", V = bit 0 output 0 | bit 1 output 1
    std::string inputReply() const;              // "input;V"
    std::string counterReply(int channel) const; // "counter0;N" or "counter1;N"
    std::string countersReply() const;           // "counter;N0;N1"

private:
    static std::size_t index(int channel) { return channel != 0 ? 1 : 0; }

    unsigned m_outputs = 0;
    unsigned m_inputs = 0;
    std::array<std::uint32_t, 2> m_counters{};
    bool m_alternateOutputs = false;
};
