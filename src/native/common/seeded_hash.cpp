#include "common/seeded_hash.hpp"

#include <pthread.h>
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

/// The calling thread's key sequence. Constant-initialised, so reaching it
/// costs no guard; `seeded` is false until the first key is drawn.
struct KeySequence {
    std::uint64_t state = 0;
    bool seeded = false;
};
thread_local KeySequence sequence;

/// In a forked child the one surviving thread (the one that forked) would
/// otherwise go on with its parent's sequence, and maps made on both sides
/// would share their keys and orders. The handler runs in that thread, so
/// reseeding it here costs the hot path nothing.
void reseed_after_fork() noexcept {
    sequence.state = os_random_word();
    sequence.seeded = true;
}

[[maybe_unused]] const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, &reseed_after_fork) == 0;

}  // namespace

HashKey next_hash_key() noexcept {
    KeySequence& seq = sequence;
    if (!seq.seeded) [[unlikely]] {
        seq.state = os_random_word();
        seq.seeded = true;
    }
    HashKey key;
    key.add = splitmix64(seq.state);
    // An odd multiplier with its top bit set keeps every input bit in play.
    key.mul = splitmix64(seq.state) | 0x8000000000000001ull;
    return key;
}

}  // namespace orvela::detail
