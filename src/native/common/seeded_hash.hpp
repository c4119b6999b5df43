// Keyed hashing for every native hash map and set of the module.
//
// Each SeededHash takes a fresh 128-bit key when it is constructed, drawn from
// a per-thread sequence that is seeded from the operating system at its first
// use, and again in a process made by fork(). Two maps therefore iterate in
// different orders, orders differ between processes (forked ones too), and
// crafted keys cannot force collisions. The mix is one 64x64->128 multiply with
// keyed operands folded to 64 bits, which is avalanching, so Boost's flat
// containers use it without post-mixing.
#pragma once

#include <cstdint>

namespace orvela {

namespace detail {
/// Next 128-bit map key of the calling thread (seeds itself from the OS at
/// first use and after a fork).
struct HashKey {
    std::uint64_t add;
    std::uint64_t mul;
};
HashKey next_hash_key() noexcept;
}  // namespace detail

class SeededHash {
public:
    using is_avalanching = void;

    SeededHash() noexcept : key_(detail::next_hash_key()) {}
    /// A fixed key, for hashes that must agree between processes (the
    /// compressor's contexts).
    constexpr SeededHash(std::uint64_t add, std::uint64_t mul) noexcept : key_{add, mul} {}

    std::uint64_t operator()(std::uint64_t x) const noexcept {
        const unsigned __int128 p =
            static_cast<unsigned __int128>(x ^ key_.add) * key_.mul;
        return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
    }

private:
    detail::HashKey key_;
};

}  // namespace orvela
