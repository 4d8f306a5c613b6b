/*
 * Copies the values of one answer into the Readings, chosen by the kind of the reply. Fields of
 * other kinds keep their values, so successive answers add up to one picture.
 */
#include "Readings.h"

#include "Failure.h"
#include "zarvo/Escape.h"
#include "zarvo/IntConv.h"

#include <string>

namespace Ctl {

namespace {

// A missing text is treated like a malformed one and is quoted as ''.
std::uint64_t counter(const std::optional<std::string>& text, const char* name, std::string_view password)
{
    const auto value = text ? decimalFrom(*text) : std::nullopt;
    if (!value)
        throw Failure(NotAsAsked,
            std::string("the device's ") + name + " is not a number: '" + escaped(text.value_or(""), password) + "'");
    return *value;
}

} // namespace

void take(const Reply& answer, Readings& readings, std::string_view password)
{
    const ReplyChanges& c = answer.changes;
    switch (answer.kind) {
    case ReplyKind::Outputs:
        readings.output0 = c.output0;
        readings.output1 = c.output1;
        break;
    case ReplyKind::Inputs:
        readings.input0 = c.input0;
        readings.input1 = c.input1;
        break;
    case ReplyKind::Counter0: readings.counter0 = counter(c.counter0, "counter0", password); break;
    case ReplyKind::Counter1: readings.counter1 = counter(c.counter1, "counter1", password); break;
    case ReplyKind::Counters:
        // Stored before counter1 is read, so it stays if that one throws.
        readings.counter0 = counter(c.counter0, "counter0", password);
        readings.counter1 = counter(c.counter1, "counter1", password);
        break;
    // Carries nothing to store, so the readings remain as they were.
    case ReplyKind::Other: break;
    }
}

} // namespace Ctl
