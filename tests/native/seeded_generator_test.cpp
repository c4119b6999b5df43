// Raw draws of SeededGenerator, checked against a plain scalar reference of
// the key expansion and the block function written independently here.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/kernel_error.hpp"
#include "sdr/seeded_generator.hpp"

namespace {

using orvela::KernelError;
using orvela::sdr::SeededGenerator;
using Block = std::array<std::uint32_t, 16>;
using Key = std::array<std::uint32_t, 8>;

std::uint32_t rotl32(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
std::uint32_t rotr32(std::uint32_t v, unsigned n) {
    n &= 31;
    return n == 0 ? v : (v >> n) | (v << (32 - n));
}

/// Key words by the PCG32 XSH-RR output function, one state step per word.
Key reference_key(std::uint64_t seed) {
    Key key{};
    std::uint64_t s = seed;
    for (auto& word : key) {
        s = s * 6364136223846793005ull + 11634580027462260723ull;
        const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        word = rotr32(x, static_cast<unsigned>(s >> 59));
    }
    return key;
}

void reference_quarter(Block& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl32(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl32(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl32(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl32(x[b] ^ x[c], 7);
}

/// One 12-round block, 64-bit counter in words 12/13, zero stream in 14/15.
Block reference_block(const Key& key, std::uint64_t counter) {
    Block in{0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<std::uint32_t>(counter);
    in[13] = static_cast<std::uint32_t>(counter >> 32);
    Block x = in;
    for (int r = 0; r < 6; ++r) {
        reference_quarter(x, 0, 4, 8, 12);
        reference_quarter(x, 1, 5, 9, 13);
        reference_quarter(x, 2, 6, 10, 14);
        reference_quarter(x, 3, 7, 11, 15);
        reference_quarter(x, 0, 5, 10, 15);
        reference_quarter(x, 1, 6, 11, 12);
        reference_quarter(x, 2, 7, 8, 13);
        reference_quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

/// The 64-bit draw at `index` (0-based) of a fresh generator, from reference blocks.
std::uint64_t reference_draw(const Key& key, std::uint64_t index) {
    const std::uint64_t word = index * 2;  // words are consumed in pairs
    const Block b = reference_block(key, word / 16);
    const std::uint64_t w = word % 16;
    return b[w] | (static_cast<std::uint64_t>(b[w + 1]) << 32);
}

}  // namespace

TEST(SeededGenerator, PinnedDrawsBelowHundredForSeedZero) {
    SeededGenerator g(0);
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 5; ++i) got.push_back(g.draw_below(100));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{73, 77, 2, 58, 26}));
}

TEST(SeededGenerator, KeyExpansionMatchesReference) {
    for (std::uint64_t seed : {0ull, 1ull, 42ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull}) {
        EXPECT_EQ(SeededGenerator(seed).key(), reference_key(seed)) << "seed " << seed;
    }
}

TEST(SeededGenerator, DrawsMatchScalarReferenceAcrossRefills) {
    for (std::uint64_t seed : {0ull, 7ull, 0xDEADBEEFCAFEF00Dull}) {
        SeededGenerator g(seed);
        const Key key = reference_key(seed);
        for (std::uint64_t i = 0; i < 200; ++i) {
            ASSERT_EQ(g.draw_u64(), reference_draw(key, i)) << "seed " << seed << " draw " << i;
        }
    }
}

TEST(SeededGenerator, ThirtySecondDrawEndsFirstBufferThirtyThirdStartsBlockFour) {
    SeededGenerator g(3);
    const Key key = reference_key(3);
    EXPECT_EQ(g.block_counter(), 0u);  // creation computes no block
    for (int i = 0; i < 31; ++i) g.draw_u64();
    EXPECT_EQ(g.block_counter(), 4u);

    const Block block3 = reference_block(key, 3);
    EXPECT_EQ(g.draw_u64(), block3[14] | (static_cast<std::uint64_t>(block3[15]) << 32));
    EXPECT_EQ(g.block_counter(), 4u);

    const Block block4 = reference_block(key, 4);
    EXPECT_EQ(g.draw_u64(), block4[0] | (static_cast<std::uint64_t>(block4[1]) << 32));
    EXPECT_EQ(g.block_counter(), 8u);
}

TEST(SeededGenerator, EqualSeedsGiveEqualSequencesAndNeighboursDiffer) {
    SeededGenerator a(123456789), b(123456789), c(123456788);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t va = a.draw_u64();
        EXPECT_EQ(va, b.draw_u64());
        differs |= va != c.draw_u64();
    }
    EXPECT_TRUE(differs);
}

TEST(SeededGenerator, DrawBelowFollowsMultiplyAndRejectRule) {
    // Replays each bound against reference draws: accept when the low half of
    // v * bound is within (bound << lzcnt(bound)) - 1, else consume and retry.
    const std::uint64_t bounds[] = {1, 2, 3, 100, 1ull << 32, (1ull << 63) + 1,
                                    0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull};
    for (std::uint64_t bound : bounds) {
        SeededGenerator g(99);
        const Key key = reference_key(99);
        std::uint64_t next = 0;
        std::uint64_t rejected = 0;
        const std::uint64_t zone = (bound << __builtin_clzll(bound)) - 1;
        for (int i = 0; i < 300; ++i) {
            std::uint64_t expected;
            for (;;) {
                const unsigned __int128 p =
                    static_cast<unsigned __int128>(reference_draw(key, next++)) * bound;
                if (static_cast<std::uint64_t>(p) <= zone) {
                    expected = static_cast<std::uint64_t>(p >> 64);
                    break;
                }
                ++rejected;
            }
            const std::uint64_t got = g.draw_below(bound);
            ASSERT_EQ(got, expected) << "bound " << bound << " draw " << i;
            ASSERT_LT(got, bound);
        }
        if (bound == 1) {
            EXPECT_GT(rejected, 0u);
        } else if (bound == (1ull << 63) + 1) {
            EXPECT_GT(rejected, 100u);  // nearly half of the draws are rejected
        } else if (bound == 0xFFFFFFFFFFFFFFFFull) {
            EXPECT_EQ(rejected, 0u);
        }
    }
}

TEST(SeededGenerator, DrawBelowOneIsAlwaysZero) {
    SeededGenerator g(5);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(g.draw_below(1), 0u);
}

TEST(SeededGenerator, DrawBelowZeroThrowsKernelError) {
    SeededGenerator g(0);
    try {
        g.draw_below(0);
        FAIL() << "expected KernelError";
    } catch (const KernelError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot sample empty range");
    }
    // The failed call consumed nothing.
    EXPECT_EQ(g.draw_below(100), 73u);
}

TEST(SeededGenerator, FillBelowConsumesLikeRepeatedDrawBelow) {
    const std::uint64_t bounds[] = {1, 2, 10, 100, 32768, (1ull << 63) + 1, 0xFFFFFFFFFFFFFFFFull};
    // Counts around 32 and 128 values cross four-block and sixteen-block refills.
    const std::size_t counts[] = {1, 5, 31, 32, 33, 100, 127, 128, 129, 300, 5000};
    for (std::uint64_t bound : bounds) {
        for (std::size_t count : counts) {
            SeededGenerator bulk(11), single(11);
            std::vector<std::uint64_t> got(count + 1, 0xABABABABABABABABull);
            bulk.fill_below(bound, got.data(), count);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(got[i], single.draw_below(bound)) << "bound " << bound << " i " << i;
            }
            EXPECT_EQ(got[count], 0xABABABABABABABABull) << "wrote past the end";
            // Both stopped at the same word: the next draws agree.
            EXPECT_EQ(bulk.draw_u64(), single.draw_u64()) << "bound " << bound << " count " << count;
        }
    }
}

TEST(SeededGenerator, FillBelowZeroBound) {
    SeededGenerator g(0);
    g.fill_below(0, nullptr, 0);  // nothing drawn, nothing refused
    std::uint64_t out[4];
    try {
        g.fill_below(0, out, 4);
        FAIL() << "expected KernelError";
    } catch (const KernelError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot sample empty range");
    }
    EXPECT_EQ(g.draw_below(100), 73u);
}
