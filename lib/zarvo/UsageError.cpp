#include "zarvo/UsageError.h"

std::string usageError(std::string_view program, std::string_view message)
{
    std::string out;
    out.reserve(program.size() * 2 + message.size() + 32);
    out.append(program).append(": error: ").append(message).append("\nTry '").append(program).append(" --help'.\n");
    return out;
}
