// SynapseRow keeps rows in one block that moves as it grows and gains a hash
// index past kLinearCapacity; RewardModulatedSTDP reorders and drops entries
// inside such rows. Both are checked here against ordered models, with rows
// long enough to cross every capacity step and ids chosen to collide.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "common/seeded_hash.hpp"
#include "reward_modulated_stdp_reference.hpp"
#include "synapses/reward_modulated_stdp.hpp"
#include "synapses/synapse_row.hpp"

namespace {

using orvela::Index;
using orvela::SeededHash;
using orvela::WeightMaps;
using orvela::synapses::RewardModulatedSTDP;
using Row = orvela::synapses::SynapseRow<2, 1>;
using orvela::reference::rows_difference;
using ReferenceSTDP = orvela::reference::RewardModulatedSTDP;

/// Deterministic draws for the random runs.
struct Lcg {
    std::uint64_t state;
    std::uint64_t below(std::uint64_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % bound;
    }
};

/// Ids that share their low 32 bits, the largest values, and small ones.
Index id_for(std::uint64_t k) {
    switch (k % 3) {
        case 0: return (k << 32) | 7;
        case 1: return std::numeric_limits<Index>::max() - k;
        default: return k;
    }
}

/// Every id of `model` is found at a position holding its values, absent
/// ids are not found, and the size matches.
::testing::AssertionResult matches(const Row& row, const std::map<Index, std::pair<float, float>>& model,
                                   const SeededHash& hash) {
    if (row.size() != model.size()) {
        return ::testing::AssertionFailure() << "size " << row.size() << ", expected " << model.size();
    }
    for (const auto& [id, values] : model) {
        const std::uint32_t i = row.find(id, hash);
        if (i == Row::npos) return ::testing::AssertionFailure() << "id " << id << " not found";
        if (row.ids()[i] != id || row.column<0>()[i] != values.first || row.column<1>()[i] != values.second) {
            return ::testing::AssertionFailure() << "id " << id << " found at a wrong entry";
        }
    }
    for (std::uint64_t k = 0; k < 8; ++k) {
        const Index absent = id_for(100000 + k);
        if (row.find(absent, hash) != Row::npos) return ::testing::AssertionFailure() << "found absent " << absent;
    }
    return ::testing::AssertionSuccess();
}

TEST(SynapseRow, GrowsThroughEveryCapacityKeepingEntries) {
    SeededHash hash;
    Row row;
    std::map<Index, std::pair<float, float>> model;
    std::set<std::uint32_t> capacities;
    for (std::uint64_t k = 0; k < 600; ++k) {
        const Index id = id_for(k);
        const std::pair<float, float> values{static_cast<float>(k) * 0.5f, -static_cast<float>(k)};
        EXPECT_EQ(row.append(id, {values.first, values.second}, hash), k);
        model[id] = values;
        capacities.insert(row.capacity());
        ASSERT_TRUE(matches(row, model, hash)) << "after " << k + 1 << " appends";
    }
    EXPECT_EQ(capacities, (std::set<std::uint32_t>{2, 4, 6, 8, 12, 16, 24, 32, 64, 128, 256, 512, 1024}));
}

TEST(SynapseRow, WideIndexPastSixteenBitPositions) {
    // Beyond 32768 entries the index switches to 32-bit slots.
    SeededHash hash;
    Row row;
    constexpr std::uint32_t n = 70000;
    for (std::uint32_t k = 0; k < n; ++k) row.append(id_for(k), {static_cast<float>(k), 0.0f}, hash);
    EXPECT_EQ(row.capacity(), 131072u);
    for (std::uint32_t k = 0; k < n; ++k) ASSERT_EQ(row.find(id_for(k), hash), k);
    EXPECT_EQ(row.find(id_for(n), hash), Row::npos);
    row.swap_entries(3, n - 1, hash);
    row.pop_back(hash);
    EXPECT_EQ(row.find(id_for(3), hash), Row::npos);
    EXPECT_EQ(row.find(id_for(n - 1), hash), 3u);
    EXPECT_EQ(row.column<0>()[3], static_cast<float>(n - 1));
}

TEST(SynapseRow, MarksSurviveGrowthAndClearEmpties) {
    SeededHash hash;
    Row row;
    EXPECT_EQ(row.mark(0), 0u);
    row.append(1, {0.0f, 0.0f}, hash);
    row.set_mark(0, 77);
    for (Index id = 2; id < 70; ++id) row.append(id, {0.0f, 0.0f}, hash);
    EXPECT_EQ(row.mark(0), 77u);
    row.clear();
    EXPECT_TRUE(row.empty());
    EXPECT_EQ(row.mark(0), 0u);
    EXPECT_EQ(row.find(1, hash), Row::npos);
    row.append(5, {0.0f, 0.0f}, hash);
    EXPECT_EQ(row.find(5, hash), 0u);
}

class SynapseRowRandom : public testing::TestWithParam<std::uint64_t> {};

TEST_P(SynapseRowRandom, SwapsAndRemovalsKeepTheIndex) {
    // Rows shrink and grow around the indexed sizes; removals punch holes
    // into probe chains that the index must close.
    const std::uint64_t ids = GetParam();
    SeededHash hash;
    Row row;
    std::map<Index, std::pair<float, float>> model;
    Lcg rng{ids};
    for (int step = 0; step < 6000; ++step) {
        const std::uint64_t op = rng.below(10);
        if (op < 5) {
            const Index id = id_for(rng.below(ids));
            const float v = static_cast<float>(step);
            std::uint32_t i = row.find(id, hash);
            if (i == Row::npos) {
                i = row.append(id, {v, v + 1.0f}, hash);
                model[id] = {v, v + 1.0f};
            }
            ASSERT_EQ(row.ids()[i], id);
        } else if (op < 8 && row.size() > 1) {
            row.swap_entries(static_cast<std::uint32_t>(rng.below(row.size())),
                             static_cast<std::uint32_t>(rng.below(row.size())), hash);
        } else if (!row.empty()) {
            row.swap_entries(static_cast<std::uint32_t>(rng.below(row.size())), row.size() - 1, hash);
            model.erase(row.ids()[row.size() - 1]);
            row.pop_back(hash);
        }
        ASSERT_TRUE(matches(row, model, hash)) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(IdRanges, SynapseRowRandom, testing::Values(20, 90, 400));

struct LongRowCase {
    float decay;
    std::uint64_t posts;  // distinct post ids drawn from
    int reward_every;     // apply_reward after every n-th update (0: never)
};

void PrintTo(const LongRowCase& c, std::ostream* os) {
    *os << "decay " << c.decay << ", " << c.posts << " posts, reward every " << c.reward_every;
}

class RewardModulatedSTDPLongRows : public testing::TestWithParam<LongRowCase> {};

TEST_P(RewardModulatedSTDPLongRows, MatchesModel) {
    // Few pre rows and many posts: rows cross the indexed sizes, traces die
    // (entries leave the live front, or the row when they never got a
    // weight) and come back, rows empty out and refill.
    const LongRowCase c = GetParam();
    constexpr std::size_t input_dim = 3;
    RewardModulatedSTDP stdp(input_dim, c.decay);
    ReferenceSTDP model(input_dim, c.decay);
    Lcg rng{c.posts};
    const float rewards[] = {1.0f, -0.4f, 0.3f, 2.5f, -3.0f};
    for (int step = 0; step < 300; ++step) {
        std::vector<Index> pre(rng.below(4)), post(rng.below(step % 50 < 25 ? 40 : 3));
        for (Index& p : pre) p = rng.below(input_dim + 1);
        for (Index& q : post) q = id_for(rng.below(c.posts));
        stdp.update_trace(pre, post);
        model.update_trace(pre, post);
        if (c.reward_every != 0 && step % c.reward_every == 0) {
            const float reward = rewards[rng.below(5)];
            stdp.apply_reward(reward, 0.2f);
            model.apply_reward(reward, 0.2f);
        }
        ASSERT_EQ(rows_difference(stdp.traces(), model.traces), "") << "traces, step " << step;
        ASSERT_EQ(rows_difference(stdp.weights(), model.weights), "") << "weights, step " << step;
        std::size_t synapses = 0;
        for (std::size_t p = 0; p < input_dim; ++p) {
            std::set<Index> held;
            for (const auto& [q, w] : model.weights[p]) held.insert(q);
            for (const auto& [q, t] : model.traces[p]) held.insert(q);
            synapses += held.size();
        }
        ASSERT_EQ(stdp.stored_entries(), synapses) << "step " << step;  // nothing kept beyond them
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RewardModulatedSTDPLongRows,
                         testing::Values(LongRowCase{0.8f, 300, 1}, LongRowCase{0.8f, 300, 7},
                                         LongRowCase{0.6f, 150, 0}, LongRowCase{0.95f, 1000, 3},
                                         LongRowCase{0.3f, 90, 2}));

}  // namespace
