#pragma once
// zarvo-ctl watch: polls the named groups and prints a row when a value
// changes (or at every round with --every), connecting again with a growing
// pause when the link drops or a round goes wrong.

#include "Connection.h"
#include "Failure.h"
#include "Options.h"
#include "zarvo/Backoff.h"
#include "Lines.h"
#include "StandardOutput.h"

#include <chrono>

namespace Ctl {

class Watch {
public:
    Watch(const Options& o, Connection& c);
    int run();

private:
    void round(Clock::time_point deadline);
    void show(const Values& values);
    void event(std::string_view name, std::string_view why = {});
    bool recover(const Failure& failure);
    Clock::time_point answerDeadline() const;

    const Options& m_o;
    Connection& m_c;
    std::vector<Ask> m_round;
    Clock::time_point m_end = Clock::time_point::max();
    Backoff m_pauses{Backoff::forScripts};
    Values m_last;
    long m_rows = 0;       // rows of values printed: what --count counts
    bool m_header = false; // the CSV header is out
    bool m_down = false;   // the link is lost, and not yet answered again
};

} // namespace Ctl
