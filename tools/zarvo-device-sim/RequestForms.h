#pragma once
// The twelve request lines the device answers, written out here rather than
// taken from the client's code: the device is what the client is tested
// against, so a wrong path or suffix in the client must find no match here.
// A line is prefix + password (byte for byte) + suffix, with no terminator.

#include <array>
#include <string_view>

enum class Action {
    SwitchOn,  // the output `channel`
    SwitchOff, // the output `channel`
    ReadOutputs,
    ReadInputs,
    ReadCounter, // the counter `channel`
    ReadBothCounters,
    ClearCounter, // the counter `channel`
    ClearBothCounters,
};

struct RequestForm {
    std::string_view prefix; // ends in "?PW="
    std::string_view suffix;
    Action action;
    int channel; // 0 or 1 where the action names one, else 0
};

inline constexpr std::array<RequestForm, 12> requestForms{{
    {"GET /outputaccess0?PW=", "&State=ON&", Action::SwitchOn, 0},
    {"GET /outputaccess0?PW=", "&State=OFF&", Action::SwitchOff, 0},
    {"GET /outputaccess1?PW=", "&State=ON&", Action::SwitchOn, 1},
    {"GET /outputaccess1?PW=", "&State=OFF&", Action::SwitchOff, 1},
    {"GET /output?PW=", "&", Action::ReadOutputs, 0},
    {"GET /input?PW=", "&", Action::ReadInputs, 0},
    {"GET /counter0?PW=", "&", Action::ReadCounter, 0},
    {"GET /counter1?PW=", "&", Action::ReadCounter, 1},
    {"GET /counter?PW=", "&", Action::ReadBothCounters, 0},
    {"GET /counterclear0?PW=", "&", Action::ClearCounter, 0},
    {"GET /counterclear1?PW=", "&", Action::ClearCounter, 1},
    {"GET /counterclear?PW=", "&", Action::ClearBothCounters, 0},
}};
