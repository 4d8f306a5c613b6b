#pragma once
// How every program of the project words a mistake in its command line, so
// that a script or a person reads them alike: the program's name, "error:",
// what is wrong, and where the right usage is told. The caller exits with 2.

#include <string>
#include <string_view>

// "PROGRAM: error: MESSAGE\nTry 'PROGRAM --help'.\n"
std::string usageError(std::string_view program, std::string_view message);

// The exit code that goes with it, as getopt-style tools use it.
inline constexpr int usageExitCode = 2;
