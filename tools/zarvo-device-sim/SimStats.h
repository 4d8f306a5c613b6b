#pragma once
// Running totals since start, shared by all connections and shown by "stats".

#include <cstdint>

struct SimStats {
    std::uint64_t requests = 0; // every request line judged, rejected ones included
    std::uint64_t rejected = 0; // wrong password or unknown
    std::uint64_t replies = 0;  // replies handed to a socket, flood replies included
    std::uint64_t bytesIn = 0;  // bytes read from all connections
};
