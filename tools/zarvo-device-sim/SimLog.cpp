/*
 * Gathers log lines in stdout's buffer until flushed, and leaves masking and escaping to
 * PasswordMask.
 */
#include "SimLog.h"

#include "zarvo/Log.h"

#include <cstdio>

namespace SimLog {

void line(std::string_view text)
{
    // Written by length, as a string_view need not end in a null byte.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void flush()
{
    std::fflush(stdout);
}

std::string printable(std::string_view bytes, std::string_view password, std::size_t longest)
{
    return PasswordMask(std::string(password)).quote(bytes, longest);
}

} // namespace SimLog
