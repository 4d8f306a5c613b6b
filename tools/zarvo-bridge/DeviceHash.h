#pragma once
// Where a device sits in the fleet: its slot in each polling interval and its
// shard among several bridges. Both come from one stable hash of the device's
// id, so a restart, a reload or another machine puts a device in the same
// place; the slot takes the low 32 bits and the shard the high 32, so that
// every shard fills every slot instead of crowding a few.

#include <cstdint>
#include <string_view>

namespace ZarvoBridge {

// FNV-1a, 64 bits, stable across runs, builds and machines, then
// MurmurHash3's finalizer: FNV's low bits depend only on the low bits of
// each step, and ids such as "dev0001", "dev0002" differ in one byte, so the
// finalizer spreads them over all 64 bits before the slot and the shard take
// their halves.
constexpr std::uint64_t deviceHash(std::string_view id) noexcept
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

constexpr std::uint32_t slotBits(std::uint64_t hash) noexcept
{
    return static_cast<std::uint32_t>(hash);
}
constexpr std::uint32_t shardBits(std::uint64_t hash) noexcept
{
    return static_cast<std::uint32_t>(hash >> 32);
}

} // namespace ZarvoBridge
