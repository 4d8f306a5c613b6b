#pragma once
// Bytes from outside (a device's reply, a host name typed by a user) as a
// message, a log line or a terminal may show them.

#include <cstddef>
#include <string>
#include <string_view>

// Printable ASCII as it is; every other byte, the backslash and terminators
// included, as \xHH; `secret` (a device echoing the password) masked as
// PasswordMask masks it: the whole of it and any 4 or more consecutive
// bytes of it as ***. Past `longest` bytes the rest is left out and the
// length told instead: "… (N bytes)". So a 4 MB reply makes a short message.
std::string escaped(std::string_view bytes, std::string_view secret = {}, std::size_t longest = 80);
