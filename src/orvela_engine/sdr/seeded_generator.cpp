#include "sdr/seeded_generator.hpp"

#include <cstring>

#include "common/kernel_error.hpp"

namespace orvela::sdr {
namespace {

/// Four 32-bit lanes; lane i carries block i of a refill.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

constexpr std::uint64_t kPcgMultiplier = 0x5851F42D4C957F2Dull;
constexpr std::uint64_t kPcgIncrement = 0xA17654E46FBE17F3ull;
constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
constexpr int kDoubleRounds = 6;

/// The same lanes viewed as bytes, for rotations that are byte permutations.
typedef std::uint8_t LaneBytes __attribute__((vector_size(16)));

/// Lane-wise left rotation; with `kByteShuffle`, rotations by 16 and 8 are
/// byte permutations (one instruction where SSSE3 exists, slow without it).
template <int N, bool kByteShuffle>
[[gnu::always_inline]] inline Lanes rotl(Lanes v) noexcept {
    if constexpr (kByteShuffle && N == 16) {
        return reinterpret_cast<Lanes>(__builtin_shufflevector(
            reinterpret_cast<LaneBytes>(v), reinterpret_cast<LaneBytes>(v),
            2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    } else if constexpr (kByteShuffle && N == 8) {
        return reinterpret_cast<Lanes>(__builtin_shufflevector(
            reinterpret_cast<LaneBytes>(v), reinterpret_cast<LaneBytes>(v),
            3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    } else {
        return (v << N) | (v >> (32 - N));
    }
}

/// ChaCha quarter round on four lanes at once.
template <bool kByteShuffle>
[[gnu::always_inline]] inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept {
    a += b; d ^= a; d = rotl<16, kByteShuffle>(d);
    c += d; b ^= c; b = rotl<12, kByteShuffle>(b);
    a += b; d ^= a; d = rotl<8, kByteShuffle>(d);
    c += d; b ^= c; b = rotl<7, kByteShuffle>(b);
}

/// Writes blocks `counter` .. `counter + 3` to `out`, block i at words 16i..16i+15.
template <bool kByteShuffle>
[[gnu::always_inline]] inline void four_blocks(const std::uint32_t* key, std::uint64_t counter,
                                               std::uint32_t* out) noexcept {
    Lanes input[16];
    for (int w = 0; w < 4; ++w) input[w] = Lanes{} + kSigma[w];
    for (int w = 0; w < 8; ++w) input[4 + w] = Lanes{} + key[w];
    Lanes low{}, high{};
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t c = counter + static_cast<std::uint64_t>(i);  // wraps mod 2^64
        low[i] = static_cast<std::uint32_t>(c);
        high[i] = static_cast<std::uint32_t>(c >> 32);
    }
    input[12] = low;
    input[13] = high;
    input[14] = Lanes{};
    input[15] = Lanes{};

    Lanes x[16];
    for (int w = 0; w < 16; ++w) x[w] = input[w];
    for (int r = 0; r < kDoubleRounds; ++r) {
        quarter_round<kByteShuffle>(x[0], x[4], x[8], x[12]);
        quarter_round<kByteShuffle>(x[1], x[5], x[9], x[13]);
        quarter_round<kByteShuffle>(x[2], x[6], x[10], x[14]);
        quarter_round<kByteShuffle>(x[3], x[7], x[11], x[15]);
        quarter_round<kByteShuffle>(x[0], x[5], x[10], x[15]);
        quarter_round<kByteShuffle>(x[1], x[6], x[11], x[12]);
        quarter_round<kByteShuffle>(x[2], x[7], x[8], x[13]);
        quarter_round<kByteShuffle>(x[3], x[4], x[9], x[14]);
    }
    for (int w = 0; w < 16; ++w) x[w] += input[w];

    // Transpose each 4x4 tile of (word, lane) into (block, word).
    for (int w = 0; w < 16; w += 4) {
        const Lanes t0 = __builtin_shufflevector(x[w], x[w + 1], 0, 4, 1, 5);
        const Lanes t1 = __builtin_shufflevector(x[w], x[w + 1], 2, 6, 3, 7);
        const Lanes t2 = __builtin_shufflevector(x[w + 2], x[w + 3], 0, 4, 1, 5);
        const Lanes t3 = __builtin_shufflevector(x[w + 2], x[w + 3], 2, 6, 3, 7);
        const Lanes blocks[4] = {
            __builtin_shufflevector(t0, t2, 0, 1, 4, 5),
            __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
            __builtin_shufflevector(t1, t3, 0, 1, 4, 5),
            __builtin_shufflevector(t1, t3, 2, 3, 6, 7),
        };
        for (int b = 0; b < 4; ++b) std::memcpy(out + 16 * b + w, &blocks[b], sizeof(Lanes));
    }
}

// Several builds of the same integer code, picked at load time by the CPU's
// features; every build yields identical words.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORVELA_CPU_DISPATCH 1
#endif

#ifdef ORVELA_CPU_DISPATCH
/// Baseline x86-64 (SSE2): shift-based rotations.
__attribute__((target("default")))
void chacha12_four_blocks(const std::uint32_t* key, std::uint64_t counter, std::uint32_t* out) noexcept {
    four_blocks<false>(key, counter, out);
}
/// AVX2 machines: byte-shuffle rotations.
__attribute__((target("avx2")))
void chacha12_four_blocks(const std::uint32_t* key, std::uint64_t counter, std::uint32_t* out) noexcept {
    four_blocks<true>(key, counter, out);
}
/// AVX-512 machines: byte shuffles plus native rotations for 12 and 7.
__attribute__((target("arch=x86-64-v4")))
void chacha12_four_blocks(const std::uint32_t* key, std::uint64_t counter, std::uint32_t* out) noexcept {
    four_blocks<true>(key, counter, out);
}
#else
/// Portable build of the four-block function.
void chacha12_four_blocks(const std::uint32_t* key, std::uint64_t counter, std::uint32_t* out) noexcept {
    four_blocks<false>(key, counter, out);
}
#endif

}  // namespace

SeededGenerator::SeededGenerator(std::uint64_t seed) noexcept {
    std::uint64_t state = seed;
    for (std::uint32_t& word : key_) {
        state = state * kPcgMultiplier + kPcgIncrement;  // advanced before each output
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<int>(state >> 59);
        word = std::rotr(xorshifted, rot);
    }
}

void SeededGenerator::refill() noexcept {
    chacha12_four_blocks(key_.data(), block_counter_, buffer_.data());
    block_counter_ += kBlocksPerRefill;
}

void SeededGenerator::fill_below(std::uint64_t bound, std::uint64_t* out, std::size_t count) {
    if (count == 0) return;
    if (bound == 0) throw_empty_range();
    const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
    std::size_t filled = 0;
    while (filled < count) {
        if (position_ == kBufferWords) {
            refill();
            position_ = 0;
        }
        // Each word accepts at most one value, so taking no more words than
        // values still missing never reads past the last accepted draw and
        // keeps every store below `count`.
        const std::size_t available = (kBufferWords - position_) / 2;
        const std::size_t take = available < count - filled ? available : count - filled;
        const std::uint32_t* words = buffer_.data() + position_;
        for (std::size_t j = 0; j < take; ++j) {
            const std::uint64_t v = words[2 * j] | (static_cast<std::uint64_t>(words[2 * j + 1]) << 32);
            const unsigned __int128 product = static_cast<unsigned __int128>(v) * bound;
            out[filled] = static_cast<std::uint64_t>(product >> 64);
            filled += static_cast<std::uint64_t>(product) <= zone ? 1 : 0;
        }
        position_ += 2 * take;
    }
}

void SeededGenerator::throw_empty_range() { throw KernelError("cannot sample empty range"); }

}  // namespace orvela::sdr
