// RewardModulatedSTDP's tables have no Python getter, so their arithmetic is
// checked here through the read accessors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/kernel_error.hpp"
#include "reward_modulated_stdp_reference.hpp"
#include "synapses/reward_modulated_stdp.hpp"

namespace {

using orvela::Index;
using orvela::KernelError;
using orvela::WeightMaps;
using orvela::synapses::RewardModulatedSTDP;
using orvela::reference::rows_difference;
using ReferenceSTDP = orvela::reference::RewardModulatedSTDP;

/// The value at rows[p][q], if the entry exists.
std::optional<float> entry(const WeightMaps& rows, Index p, Index q) {
    // `at` throws for a row that does not exist, so a wrong table size fails the test instead of
    // passing for a missing entry.
    const auto& row = rows.at(p);
    const auto it = row.find(q);
    if (it == row.end()) return std::nullopt;
    return it->second;
}

/// Total number of entries over all rows.
std::size_t entry_count(const WeightMaps& rows) {
    std::size_t n = 0;
    for (const auto& row : rows) n += row.size();
    return n;
}

TEST(RewardModulatedSTDPTrace, IncrementsThenDecays) {
    RewardModulatedSTDP stdp(4, 0.5f);
    // The increment comes before the decay: (0 + 1) * 0.5 = 0.5, then (0.5 + 1) * 0.5 = 0.75, then
    // 0.75 * 0.5 = 0.375 without a coincidence. These values are exact in binary, so plain
    // equality is enough.
    stdp.update_trace({0}, {3});
    EXPECT_EQ(entry(stdp.traces(), 0, 3), 0.5f);
    stdp.update_trace({0}, {3});
    EXPECT_EQ(entry(stdp.traces(), 0, 3), 0.75f);
    stdp.update_trace({}, {});
    EXPECT_EQ(entry(stdp.traces(), 0, 3), 0.375f);
    EXPECT_EQ(entry_count(stdp.traces()), 1u);
}

TEST(RewardModulatedSTDPTrace, FloatArithmeticOneRoundingPerStep) {
    // 0.3 is inexact in binary, so float and double sequences part ways.
    RewardModulatedSTDP stdp(2, 0.3f);
    float expected = 0.0f;
    for (int step = 0; step < 4; ++step) {
        stdp.update_trace({1}, {7});
        // Repeats the rule in float, with the sum rounded before the product, and must match bit
        // for bit.
        expected = 0.3f * (expected + 1.0f);
        ASSERT_EQ(entry(stdp.traces(), 1, 7), expected) << "step " << step;
    }
    const double wide = 0.3 * (0.3 * (0.3 * (0.3 * 1.0 + 1.0) + 1.0) + 1.0);
    // Guards the test itself: if the double sequence gave the same value, the equality above could
    // not tell the two precisions apart.
    EXPECT_NE(static_cast<double>(expected), wide);
}

TEST(RewardModulatedSTDPTrace, DuplicatesInPreCountPostDoNot) {
    RewardModulatedSTDP stdp(1, 0.5f);
    // If the repeated post counted too, the trace would be (0 + 4) * 0.5 = 2.
    stdp.update_trace({0, 0}, {1, 1});
    EXPECT_EQ(entry(stdp.traces(), 0, 1), 1.0f);  // (0 + 2) * 0.5
    EXPECT_EQ(entry_count(stdp.traces()), 1u);
}

TEST(RewardModulatedSTDPTrace, OutOfRangePreSkippedButStillDecays) {
    RewardModulatedSTDP stdp(4, 0.5f);
    stdp.update_trace({0}, {3});
    // 4 is the first row past the end, and the largest Index would expose a bounds check that adds
    // to it. None of them may create an entry for post 1, while the old trace still goes from 0.5
    // to 0.25.
    stdp.update_trace({5, 4, std::numeric_limits<Index>::max()}, {1});
    EXPECT_EQ(entry(stdp.traces(), 0, 3), 0.25f);
    EXPECT_EQ(entry_count(stdp.traces()), 1u);
}

struct PruneCase {
    float decay;
    int steps;                   // update_trace({}, {}) calls after the first coincidence
    std::optional<float> trace;  // what remains at [0][1]
};

class RewardModulatedSTDPPrune : public testing::TestWithParam<PruneCase> {};

TEST_P(RewardModulatedSTDPPrune, RemovesStrictlyBelowOneHundredth) {
    const PruneCase c = GetParam();
    RewardModulatedSTDP stdp(1, c.decay);
    stdp.update_trace({0}, {1});
    // The first call already decays once, so the trace is decay^(steps + 1): with 0.5, five steps
    // leave 0.5^6 = 0.015625 and six give 0.5^7 = 0.0078125, which is below 0.01.
    for (int i = 0; i < c.steps; ++i) stdp.update_trace({}, {});
    EXPECT_EQ(entry(stdp.traces(), 0, 1), c.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RewardModulatedSTDPPrune,
    testing::Values(
        PruneCase{0.5f, 5, 0.015625f},      // still at or above the bound
        PruneCase{0.5f, 6, std::nullopt},   // 0.0078125 is removed
        PruneCase{0.01f, 0, 0.01f},         // exactly the bound stays
        PruneCase{0.009f, 0, std::nullopt}, // removed in the very call that made it
        PruneCase{0.0f, 0, std::nullopt},
        PruneCase{-1.0f, 0, std::nullopt}));

TEST(RewardModulatedSTDPTrace, NaNDecayKeepsTheTrace) {
    RewardModulatedSTDP stdp(1, std::numeric_limits<float>::quiet_NaN());
    stdp.update_trace({0}, {1});
    // NaN compares false with every bound, so a test for "below 0.01" never removes the entry.
    stdp.update_trace({}, {});
    const auto t = entry(stdp.traces(), 0, 1);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(std::isnan(*t));
}

TEST(RewardModulatedSTDPTrace, RowEmptiedAndRefilled) {
    // A row that loses every trace and gets new ones later must decay again.
    RewardModulatedSTDP stdp(3, 0.5f);
    stdp.update_trace({2}, {9});
    // The sixth of these calls brings the trace to 0.0078125 and removes it; the seventh runs on
    // an empty row.
    for (int i = 0; i < 7; ++i) stdp.update_trace({}, {});
    EXPECT_EQ(entry_count(stdp.traces()), 0u);
    stdp.update_trace({2}, {9});
    // The pre is active but there is no post, so nothing is added and the new trace only decays
    // from 0.5 to 0.25.
    stdp.update_trace({2}, {});
    EXPECT_EQ(entry(stdp.traces(), 2, 9), 0.25f);
    stdp.apply_reward(1.0f, 1.0f);
    // The first reward creates the weight at 0.1 and then adds gain times trace, 1 * 1 * 0.25.
    EXPECT_EQ(entry(stdp.weights(), 2, 9), 0.1f + 0.25f);
}

struct RewardCase {
    float reward;
    float learning_rate;
    int applications;
    float weight;
};

class RewardModulatedSTDPReward : public testing::TestWithParam<RewardCase> {};

// The weight starts at 0.1, moves by (reward * learning_rate) * trace and is held within 0 to 5.
// With reward 1, rate 0.2 and trace 0.5 it becomes 0.2; a reward of 1000 at rate 1 would give
// 500.1 and ends at 5.
TEST_P(RewardModulatedSTDPReward, MovesWeightByGainTimesTrace) {
    const RewardCase c = GetParam();
    RewardModulatedSTDP stdp(1, 0.5f);
    stdp.update_trace({0}, {3});
    // No trace update comes between the applications, so each one sees the same trace of 0.5.
    for (int i = 0; i < c.applications; ++i) stdp.apply_reward(c.reward, c.learning_rate);
    EXPECT_EQ(entry(stdp.weights(), 0, 3), c.weight);
    EXPECT_EQ(entry(stdp.traces(), 0, 3), 0.5f);  // traces are left alone
}

INSTANTIATE_TEST_SUITE_P(
    Weights, RewardModulatedSTDPReward,
    testing::Values(
        RewardCase{1.0f, 0.2f, 1, 0.1f + 0.2f * 0.5f},
        RewardCase{0.0f, 0.2f, 1, 0.1f},
        RewardCase{1.0f, 0.2f, 2, (0.1f + 0.1f) + 0.1f},  // the same traces twice
        RewardCase{0.3f, 0.7f, 1, 0.1f + (0.3f * 0.7f) * 0.5f},
        RewardCase{1000.0f, 1.0f, 1, 5.0f},
        RewardCase{-1000.0f, 1.0f, 1, 0.0f},
        RewardCase{-0.2f, 1.0f, 1, 0.0f},  // exactly zero is not clamped away
        RewardCase{std::numeric_limits<float>::infinity(), 1.0f, 1, 5.0f},
        RewardCase{-std::numeric_limits<float>::infinity(), 1.0f, 1, 0.0f}));

TEST(RewardModulatedSTDPReward, NaNGainLeavesNaNWeight) {
    RewardModulatedSTDP stdp(1, 0.5f);
    stdp.update_trace({0}, {3});
    stdp.apply_reward(std::numeric_limits<float>::quiet_NaN(), 1.0f);
    const auto w = entry(stdp.weights(), 0, 3);
    ASSERT_TRUE(w.has_value());
    // The clamp must let NaN through and not turn it into one of its bounds.
    EXPECT_TRUE(std::isnan(*w));
}

TEST(RewardModulatedSTDPReward, ClampedWeightsStayAsEntries) {
    RewardModulatedSTDP stdp(2, 0.5f);
    stdp.update_trace({0, 1}, {3});
    stdp.apply_reward(-50.0f, 1.0f);
    // A removed entry would read as nullopt, which differs from 0, so this also proves that the
    // entry is still there.
    EXPECT_EQ(entry(stdp.weights(), 0, 3), 0.0f);
    EXPECT_EQ(entry(stdp.weights(), 1, 3), 0.0f);
    stdp.apply_reward(50.0f, 1.0f);
    // The second reward starts from the stored 0 and adds 50 * 0.5 = 25, which is cut to 5.
    EXPECT_EQ(entry(stdp.weights(), 0, 3), 5.0f);
}

TEST(RewardModulatedSTDPReward, NothingTracedNothingWritten) {
    RewardModulatedSTDP fresh(8, 0.5f);
    fresh.apply_reward(1.0f, 1.0f);
    EXPECT_EQ(entry_count(fresh.weights()), 0u);

    RewardModulatedSTDP pruned(8, 0.001f);
    // The trace would be 0.001 and is removed within this call, so the reward finds nothing to
    // turn into a weight.
    pruned.update_trace({1}, {2});
    pruned.apply_reward(1.0f, 1.0f);
    EXPECT_EQ(entry_count(pruned.weights()), 0u);
}

TEST(RewardModulatedSTDPShape, ZeroInputsStoresNothing) {
    RewardModulatedSTDP stdp(0, 0.5f);
    // With no rows even pre 0 is out of range.
    stdp.update_trace({0, 1}, {0, 1});
    stdp.apply_reward(1.0f, 1.0f);
    EXPECT_TRUE(stdp.traces().empty());
    EXPECT_TRUE(stdp.weights().empty());
}

TEST(RewardModulatedSTDPShape, RowsMatchInputDim) {
    RewardModulatedSTDP stdp(5, 0.5f);
    EXPECT_EQ(stdp.traces().size(), 5u);
    EXPECT_EQ(stdp.weights().size(), 5u);
}

class RewardModulatedSTDPRandom : public testing::TestWithParam<float> {};

TEST_P(RewardModulatedSTDPRandom, MatchesStraightforwardRule) {
    // Traces come and go, rows empty and refill, weights are created once and
    // reused: the dense bookkeeping must agree with per-row maps throughout.
    const float decay = GetParam();
    constexpr std::size_t input_dim = 12;
    RewardModulatedSTDP stdp(input_dim, decay);
    ReferenceSTDP reference(input_dim, decay);
    // The fixed start value makes every run draw the same sequence.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator modulo 2^64 repeat after short periods, so the draw is
        // taken from the high bits.
        return (state >> 33) % bound;
    };
    const float rewards[] = {1.0f, -0.7f, 0.3f, 2.5f, -3.0f, 0.0f};
    for (int step = 0; step < 400; ++step) {
        // Sizes are 0 to 5 and 0 to 4, so empty lists occur and decay alone is exercised as well.
        std::vector<Index> pre(next(6)), post(next(5));
        // Draws 0 to 14 against 12 rows, so 12, 13 and 14 must be skipped by both sides.
        for (Index& p : pre) p = next(input_dim + 3);  // a few out of range
        // Only nine posts, so duplicates are common and pruned pairs come back.
        for (Index& q : post) q = next(9);
        stdp.update_trace(pre, post);
        reference.update_trace(pre, post);
        // Rewards are left out in about a third of the steps, so traces also change several times
        // between two uses.
        if (next(3) != 0) {
            const float reward = rewards[next(6)];
            stdp.apply_reward(reward, 0.3f);
            reference.apply_reward(reward, 0.3f);
        }
        // Compared after every step and stopped at the first difference, since later ones could
        // merely follow from it. An empty string means the tables agree.
        ASSERT_EQ(rows_difference(stdp.traces(), reference.traces), "") << "step " << step;
        ASSERT_EQ(rows_difference(stdp.weights(), reference.weights), "") << "step " << step;
    }
}

// Decay 0 removes each trace in the call that made it, so neither side may ever create a weight;
// 0.95 keeps a single trace alive for many steps.
INSTANTIATE_TEST_SUITE_P(Decays, RewardModulatedSTDPRandom, testing::Values(0.3f, 0.7f, 0.95f, 0.0f));

class RewardModulatedSTDPHuge : public testing::TestWithParam<Index> {};

TEST_P(RewardModulatedSTDPHuge, UnaddressableRowsAreRefused) {
    // For 2^62 rows, any row size divisible by four makes the byte count wrap to 0 in 64 bits, so
    // a check on the plain product would miss it. The refusal has to be a KernelError, not an
    // allocation failure.
    EXPECT_THROW(RewardModulatedSTDP(GetParam(), 0.5f), KernelError);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RewardModulatedSTDPHuge,
                         testing::Values(std::numeric_limits<Index>::max(), Index{1} << 62,
                                         static_cast<Index>(std::numeric_limits<std::ptrdiff_t>::max())));

}  // namespace
