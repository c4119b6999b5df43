// SeededGenerator computed the slow, obvious way: the key expansion and one
// ChaCha12 block at a time, no lanes, words read straight from the block and
// rejection by the widening multiply. The native tests and the fuzz target
// compare the generator's draws, key and block counter with it.
//
// Header-only and free of any test framework, so GoogleTest and libFuzzer
// builds both include it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace orvela::reference {

using GeneratorKey = std::array<std::uint32_t, 8>;
using GeneratorBlock = std::array<std::uint32_t, 16>;

/// Key words by the PCG32 XSH-RR output function, one state step per word.
inline GeneratorKey generator_key(std::uint64_t seed) {
    GeneratorKey key{};
    std::uint64_t s = seed;
    for (std::uint32_t& word : key) {
        s = s * 6364136223846793005ull + 11634580027462260723ull;
        const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        word = std::rotr(x, static_cast<int>(s >> 59));
    }
    return key;
}

/// One ChaCha quarter round on words a, b, c, d of `x`.
inline void quarter_round(GeneratorBlock& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

/// One 12-round block, 64-bit counter in words 12/13, zero stream in 14/15.
inline GeneratorBlock generator_block(const GeneratorKey& key, std::uint64_t counter) {
    GeneratorBlock in{0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<std::uint32_t>(counter);
    in[13] = static_cast<std::uint32_t>(counter >> 32);
    GeneratorBlock x = in;
    for (int round = 0; round < 6; ++round) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

/// The generator's output stream: words in block order, two per 64-bit draw.
class ScalarGenerator {
public:
    explicit ScalarGenerator(std::uint64_t seed) : key_(generator_key(seed)) {}

    const GeneratorKey& key() const { return key_; }

    /// Counter of the next block a four-block refill would compute.
    std::uint64_t block_counter() const { return 4 * ((words_read_ + 63) / 64); }

    std::uint64_t draw_u64() {
        const std::uint64_t low = word(words_read_);
        const std::uint64_t high = word(words_read_ + 1);
        words_read_ += 2;
        return low | (high << 32);
    }

    /// A value in [0, bound) for a non-zero bound, without bias.
    std::uint64_t draw_below(std::uint64_t bound) {
        const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
        for (;;) {
            const unsigned __int128 product = static_cast<unsigned __int128>(draw_u64()) * bound;
            if (static_cast<std::uint64_t>(product) <= zone) {
                return static_cast<std::uint64_t>(product >> 64);
            }
        }
    }

private:
    /// Word `n` of the output stream: word n % 16 of block n / 16.
    std::uint32_t word(std::uint64_t n) {
        const std::uint64_t counter = n / 16;
        if (!cached_ || counter != cached_counter_) {
            block_ = generator_block(key_, counter);
            cached_counter_ = counter;
            cached_ = true;
        }
        return block_[n % 16];
    }

    GeneratorKey key_;
    GeneratorBlock block_{};
    std::uint64_t cached_counter_ = 0;
    bool cached_ = false;
    std::uint64_t words_read_ = 0;
};

}  // namespace orvela::reference
