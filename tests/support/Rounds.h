#pragma once
// The bridge's polling as its tests see it, at the device's end: the sign
// that rounds were taken, for checks that wait for something to happen and
// for checks that nothing did; and the recipes of docs/fleet.md (FLEET_DOC),
// so that a test runs what the page shows.

#include "support/FakeDevice.h"
#include "support/Simulator.h"

#include <QFile>
#include <QtTest>

#include <algorithm>

namespace Rounds {

constexpr int waitMs = 10000;

// A round of polling ends with its counter read: the simulated device logs
// each request it takes, the fake device keeps them.
inline qsizetype roundsTaken(Simulator& sim)
{
    return sim.output().count("request: GET /counter?");
}
// Of a fleet, the rounds every one of its devices has taken.
inline qsizetype roundsTaken(SimFleet& fleet)
{
    return fleet.log().count("request: GET /counter?") / std::max(fleet.size(), 1);
}
inline qsizetype roundsTaken(FakeDevice& device)
{
    qsizetype n = 0;
    for (const QByteArray& line : device.requests()) n += line.startsWith("GET /counter?");
    return n;
}

// The sign that the bridge has polled the device `rounds` more times.
template <typename Device> bool nextRounds(Device& device, int rounds)
{
    const qsizetype before = roundsTaken(device);
    return QTest::qWaitFor([&] { return roundsTaken(device) >= before + rounds; }, waitMs);
}

// For a check that nothing happened, which has no sign to wait for: the
// round under way and one whole round more, answered by the device, with
// whatever the bridge made of the first by then published.
template <typename Device> bool oneMoreRound(Device& device)
{
    return nextRounds(device, 2);
}

#ifdef FLEET_DOC
// A recipe of docs/fleet.md: the code block after "<!-- recipe: NAME -->".
inline QByteArray recipe(const QByteArray& name)
{
    QFile doc(FLEET_DOC);
    if (!doc.open(QIODevice::ReadOnly)) return {};
    const QByteArray page = doc.readAll();
    const qsizetype mark = page.indexOf("<!-- recipe: " + name + " -->\n");
    if (mark < 0) return {};
    const qsizetype start = page.indexOf('\n', page.indexOf("```", mark)) + 1;
    return page.mid(start, page.indexOf("```", start) - start);
}
#endif

} // namespace Rounds
