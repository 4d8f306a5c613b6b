#pragma once
// Descriptors 0, 1 and 2 open before anything else is: a program started
// with one of them closed (`prog >&-`, a careless service manager) would
// otherwise get it back from its first socket or file, and then write its
// output or its log lines into that connection.

namespace StandardDescriptors {

// Which of the three were closed on entry.
struct Closed {
    bool input = false;
    bool output = false;
    bool error = false;
    bool unopened = false; // /dev/null could not be put on one of them
};

// Opens /dev/null on each of 0, 1 and 2 that is closed (read-only for 0,
// write-only for 1 and 2), so that a write there fails or goes nowhere but
// never reaches a socket. Call it first in main(), before any other open.
// Returns which were closed, and whether one is still closed because
// /dev/null could not be opened (the caller then should not start).
Closed open();

} // namespace StandardDescriptors
