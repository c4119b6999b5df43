// Raw draws of SeededGenerator, checked against the plain scalar reference of
// the key expansion and the block function (tests/support).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/kernel_error.hpp"
#include "sdr/seeded_generator.hpp"
#include "seeded_generator_reference.hpp"

namespace {

using orvela::KernelError;
using orvela::sdr::SeededGenerator;
using orvela::reference::generator_block;
using orvela::reference::generator_key;
using orvela::reference::ScalarGenerator;
using Block = orvela::reference::GeneratorBlock;
using Key = orvela::reference::GeneratorKey;

}  // namespace

TEST(SeededGenerator, PinnedDrawsBelowHundredForSeedZero) {
    // These literals do not come from the scalar reference, so a mistake shared by generator and
    // reference would still show here.
    SeededGenerator g(0);
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 5; ++i) got.push_back(g.draw_below(100));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{73, 77, 2, 58, 26}));
}

TEST(SeededGenerator, KeyExpansionMatchesReference) {
    // The large seeds exercise the wrap modulo 2^64 in the key's state step.
    for (std::uint64_t seed : {0ull, 1ull, 42ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull}) {
        EXPECT_EQ(SeededGenerator(seed).key(), generator_key(seed)) << "seed " << seed;
    }
}

TEST(SeededGenerator, DrawsMatchScalarReferenceAcrossRefills) {
    for (std::uint64_t seed : {0ull, 7ull, 0xDEADBEEFCAFEF00Dull}) {
        SeededGenerator g(seed);
        ScalarGenerator reference(seed);
        // 200 draws read 400 words, or 25 blocks, which takes the generator past several
        // four-block buffers.
        for (std::uint64_t i = 0; i < 200; ++i) {
            ASSERT_EQ(g.draw_u64(), reference.draw_u64()) << "seed " << seed << " draw " << i;
        }
    }
}

TEST(SeededGenerator, ThirtySecondDrawEndsFirstBufferThirtyThirdStartsBlockFour) {
    SeededGenerator g(3);
    const Key key = generator_key(3);
    EXPECT_EQ(g.block_counter(), 0u);  // creation computes no block
    // 31 draws use 62 of the 64 words in blocks 0 to 3, leaving words 14 and 15 of block 3 for the
    // next draw.
    for (int i = 0; i < 31; ++i) g.draw_u64();
    EXPECT_EQ(g.block_counter(), 4u);

    const Block block3 = generator_block(key, 3);
    EXPECT_EQ(g.draw_u64(), block3[14] | (static_cast<std::uint64_t>(block3[15]) << 32));
    // Emptying the buffer does not refill it; the counter moves only when a later draw needs new
    // words.
    EXPECT_EQ(g.block_counter(), 4u);

    const Block block4 = generator_block(key, 4);
    // Word 64 of the stream is word 0 of block 4. The refill computes blocks 4 to 7, so the
    // counter then reads 8.
    EXPECT_EQ(g.draw_u64(), block4[0] | (static_cast<std::uint64_t>(block4[1]) << 32));
    EXPECT_EQ(g.block_counter(), 8u);
}

TEST(SeededGenerator, EqualSeedsGiveEqualSequencesAndNeighboursDiffer) {
    SeededGenerator a(123456789), b(123456789), c(123456788);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        // Kept in a variable because both comparisons need the same draw, and calling a.draw_u64()
        // again would advance a past b and c.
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
        // Both generators start afresh for each bound, so they stay at the same word only if they
        // reject the same draws.
        SeededGenerator g(99);
        ScalarGenerator reference(99);
        std::uint64_t rejected = 0;
        // The shift moves the bound's top set bit to bit 63: 100 has 57 leading zeros, so the zone
        // is (100 << 57) - 1. The bound must not be zero, for which __builtin_clzll is undefined.
        const std::uint64_t zone = (bound << __builtin_clzll(bound)) - 1;
        for (int i = 0; i < 300; ++i) {
            std::uint64_t expected;
            for (;;) {
                // One operand is widened before multiplying; a 64-bit product would lose the high
                // half that holds the result.
                const unsigned __int128 p =
                    static_cast<unsigned __int128>(reference.draw_u64()) * bound;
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
        // These counts show that the retry path really ran. For bound 1 the zone is 2^63 - 1 and
        // the low half is the draw itself, so draws with the top bit set are rejected. For 2^64 -
        // 1 only a draw of 1 would be rejected, so none is expected.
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
    // The high half of v * 1 is 0 for any 64-bit v, however many draws are rejected on the way.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(g.draw_below(1), 0u);
}

TEST(SeededGenerator, DrawBelowZeroThrowsKernelError) {
    SeededGenerator g(0);
    try {
        g.draw_below(0);
        // FAIL returns from the test, so the check after the catch block runs only when the
        // exception was thrown.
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
            // The extra last element holds a marker that shows whether fill_below writes beyond
            // count values.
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
    // A count of zero is accepted even with bound 0 and a null pointer; the same bound with a
    // count of 4 throws.
    g.fill_below(0, nullptr, 0);  // nothing drawn, nothing refused
    std::uint64_t out[4];
    try {
        g.fill_below(0, out, 4);
        FAIL() << "expected KernelError";
    } catch (const KernelError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot sample empty range");
    }
    // Neither the empty call nor the refused one moved the stream, so the first pinned draw comes
    // out.
    EXPECT_EQ(g.draw_below(100), 73u);
}
