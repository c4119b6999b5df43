#include "sdr/seeded_generator.hpp"

#include <cstring>

#include "common/kernel_error.hpp"

namespace orvela::sdr {
namespace {

/// Four 32-bit lanes; lane i carries block i of a refill.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));
/// The same lanes viewed as bytes, for rotations that are byte permutations.
typedef std::uint8_t LaneBytes __attribute__((vector_size(16)));

constexpr std::uint64_t kPcgMultiplier = 0x5851F42D4C957F2Dull;
constexpr std::uint64_t kPcgIncrement = 0xA17654E46FBE17F3ull;
constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
constexpr int kDoubleRounds = 6;

/// Lane-wise left rotation by N, in place; with `kByteShuffle` (four lanes
/// only) the rotations by 16 and 8 are byte permutations, one instruction
/// where SSSE3 exists and slow without it.
template <int N, bool kByteShuffle, class V>
[[gnu::always_inline]] inline void rotate_left(V& v) noexcept {
    if constexpr (kByteShuffle && N == 16) {
        static_assert(sizeof(V) == sizeof(LaneBytes));
        v = reinterpret_cast<V>(__builtin_shufflevector(
            reinterpret_cast<LaneBytes>(v), reinterpret_cast<LaneBytes>(v),
            2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    } else if constexpr (kByteShuffle && N == 8) {
        static_assert(sizeof(V) == sizeof(LaneBytes));
        v = reinterpret_cast<V>(__builtin_shufflevector(
            reinterpret_cast<LaneBytes>(v), reinterpret_cast<LaneBytes>(v),
            3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    } else {
        v = (v << N) | (v >> (32 - N));
    }
}

/// ChaCha quarter round, one block per lane.
template <bool kByteShuffle, class V>
[[gnu::always_inline]] inline void quarter_round(V& a, V& b, V& c, V& d) noexcept {
    a += b; d ^= a; rotate_left<16, kByteShuffle>(d);
    c += d; b ^= c; rotate_left<12, kByteShuffle>(b);
    a += b; d ^= a; rotate_left<8, kByteShuffle>(d);
    c += d; b ^= c; rotate_left<7, kByteShuffle>(b);
}

/// Computes one block per lane of V, lane i with counter `counter + i`:
/// `x[w]` holds word w of every block.
template <bool kByteShuffle, class V>
[[gnu::always_inline]] inline void lane_blocks(const std::uint32_t* key, std::uint64_t counter,
                                               V (&x)[16]) noexcept {
    constexpr int kLanes = sizeof(V) / sizeof(std::uint32_t);
    V input[16];
    for (int w = 0; w < 4; ++w) input[w] = V{} + kSigma[w];
    for (int w = 0; w < 8; ++w) input[4 + w] = V{} + key[w];
    V low{}, high{};
    for (int i = 0; i < kLanes; ++i) {
        const std::uint64_t c = counter + static_cast<std::uint64_t>(i);  // wraps mod 2^64
        low[i] = static_cast<std::uint32_t>(c);
        high[i] = static_cast<std::uint32_t>(c >> 32);
    }
    input[12] = low;
    input[13] = high;
    input[14] = V{};
    input[15] = V{};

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
}

/// Writes blocks `counter` .. `counter + 3` to `out`, block i at words 16i..16i+15.
template <bool kByteShuffle>
[[gnu::always_inline]] inline void four_blocks(const std::uint32_t* key, std::uint64_t counter,
                                               std::uint32_t* out) noexcept {
    Lanes x[16];
    lane_blocks<kByteShuffle>(key, counter, x);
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
#define ORVELA_WIDE_BLOCKS 1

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

/// Sixteen 32-bit lanes in one AVX-512 register.
typedef std::uint32_t WideLanes __attribute__((vector_size(64)));

/// AVX-512 only: blocks `counter` .. `counter + 15`, word w of block b at out[w][b].
__attribute__((target("arch=x86-64-v4")))
void chacha12_sixteen_blocks(const std::uint32_t* key, std::uint64_t counter,
                             std::uint32_t (*out)[16]) noexcept {
    WideLanes x[16];
    lane_blocks<false>(key, counter, x);
    for (int w = 0; w < 16; ++w) std::memcpy(out[w], &x[w], sizeof(WideLanes));
}

/// Whether chacha12_sixteen_blocks can run here (checked once).
bool sixteen_blocks_supported() noexcept {
    static const bool supported = __builtin_cpu_supports("avx512f") != 0;
    return supported;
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
    // Each word pair accepts at most one value, so consuming no more pairs
    // than values still missing never reads past the last accepted draw and
    // keeps every store below `count`; a rejected value is overwritten.
    const auto accept = [&](std::uint32_t low, std::uint32_t high) {
        const std::uint64_t v = low | (static_cast<std::uint64_t>(high) << 32);
        const unsigned __int128 product = static_cast<unsigned __int128>(v) * bound;
        out[filled] = static_cast<std::uint64_t>(product >> 64);
        filled += static_cast<std::uint64_t>(product) <= zone ? 1 : 0;
    };
    while (filled < count) {
#ifdef ORVELA_WIDE_BLOCKS
        // When the next sixteen blocks will surely be used up, compute them in
        // one pass of sixteen lanes: the same words as four refills.
        constexpr std::size_t kWidePairs = 16 * kBlockWords / 2;
        if (position_ == kBufferWords && count - filled >= kWidePairs && sixteen_blocks_supported()) {
            alignas(64) std::uint32_t wide[16][16];
            chacha12_sixteen_blocks(key_.data(), block_counter_, wide);
            block_counter_ += 16;
            for (std::size_t b = 0; b < 16; ++b) {
                for (std::size_t w = 0; w < kBlockWords; w += 2) accept(wide[w][b], wide[w + 1][b]);
            }
            continue;
        }
#endif
        if (position_ == kBufferWords) {
            refill();
            position_ = 0;
        }
        const std::size_t available = (kBufferWords - position_) / 2;
        const std::size_t take = available < count - filled ? available : count - filled;
        const std::uint32_t* words = buffer_.data() + position_;
        for (std::size_t j = 0; j < take; ++j) accept(words[2 * j], words[2 * j + 1]);
        position_ += 2 * take;
    }
}

void SeededGenerator::throw_empty_range() { throw KernelError("cannot sample empty range"); }

}  // namespace orvela::sdr
