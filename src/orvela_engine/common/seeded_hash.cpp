#include "common/seeded_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace orvela::detail {
namespace {

/// 64 bits from the OS random source; falls back to the clock and an address
/// only if the source is unavailable (keys must exist even then).
std::uint64_t os_random_word() noexcept {
    std::uint64_t word = 0;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&word);
    while (got < sizeof word) {
        const ssize_t n = getrandom(bytes + got, sizeof word - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            const auto t = static_cast<std::uint64_t>(
                std::chrono::high_resolution_clock::now().time_since_epoch().count());
            return t ^ reinterpret_cast<std::uintptr_t>(&word);
        }
    }
    return word;
}

/// SplitMix64 step: turns a counter sequence into well-spread keys.
std::uint64_t splitmix64(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

HashKey next_hash_key() noexcept {
    thread_local std::uint64_t state = os_random_word();
    HashKey key;
    key.add = splitmix64(state);
    // An odd multiplier with its top bit set keeps every input bit in play.
    key.mul = splitmix64(state) | 0x8000000000000001ull;
    return key;
}

}  // namespace orvela::detail
