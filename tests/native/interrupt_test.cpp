// The module functions' interruption points, seen from the kernels: a hook
// that throws abandons each of them, a hook that returns leaves every result
// as it is without a hook, and a short call never reaches the hook. The
// array kernels that run without the interpreter lock answer a stop signal,
// on the pool's workers too.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/interrupt.hpp"
#include "common/thread_pool.hpp"
#include "common/types.hpp"
#include "sdr/sdr_memory.hpp"
#include "sdr/sdr_overlap.hpp"
#include "sdr/search_arrays.hpp"
#include "sdr/token_arrays.hpp"
#include "sdr/token_batch.hpp"
#include "spiking/homeostatic_scaling.hpp"
#include "spiking/sparse_propagate.hpp"
#include "synapses/direct_counts.hpp"
#include "synapses/direct_synapses.hpp"

namespace {

using orvela::FloatList;
using orvela::Index;
using orvela::IndexList;
using orvela::IndexLists;
using orvela::WeightMaps;

// A type of this test's own, so a matching EXPECT_THROW can only be satisfied by the hook's throw
// and not by some error of the kernel.
struct Interrupted {};

// Shared by both hooks and set back to 0 before each parameterized test.
int hook_calls = 0;
void count_call() { ++hook_calls; }
void interrupt() {
    // Counted before the throw, so a count of exactly 1 later shows that the kernel did not come
    // back to the hook while unwinding.
    ++hook_calls;
    throw Interrupted{};
}

/// Native rows of (target, weight) entries, fed in list order.
struct ListRows {
    // Not owned: the vector of rows must outlive this source.
    const std::vector<std::vector<std::pair<Index, float>>>* rows;
    std::size_t size() const { return rows->size(); }
    template <class Sink>
    void feed(std::size_t row, Sink& sink) {
        for (const auto& [target, weight] : (*rows)[row]) sink(target, weight);
    }
};

/// Each module function's kernel on an input of about `scale` units of work,
/// its result rendered as a string to compare runs.
std::string run(const std::string& name, std::size_t scale) {
    if (name == "calculate_sdr_overlap") {
        IndexList a, b;
        for (std::size_t i = 0; i < scale; ++i) {
            // `a` holds the even numbers from 0 and `b` every number below `scale`, so they share
            // the even numbers below `scale`: for 10 these are 0, 2, 4, 6 and 8, an overlap of 5.
            a.push_back(i * 2);
            b.push_back(i);
        }
        return std::to_string(orvela::sdr::calculate_sdr_overlap(a, b));
    }
    if (name == "calculate_sdr_overlap (sets)") {
        IndexList a, b;
        for (std::size_t i = 0; i < scale; ++i) {
            // The same pattern with neighbouring ids 2^40 apart, so the values are far too spread
            // out for a table indexed by id.
            a.push_back(Index{i * 2} << 40);
            b.push_back(Index{i} << 40);
        }
        return std::to_string(orvela::sdr::calculate_sdr_overlap(a, b));
    }
    if (name == "batch_tokens_to_sdr") {
        IndexLists batch(1);
        for (std::size_t i = 0; i < scale / 64; ++i) batch[0].push_back(i);
        const auto encoded = orvela::sdr::batch_tokens_to_sdr(batch, 1000, 0.05f, 3);
        std::string out;
        // Tokens are followed through their slot into `sdrs`, so the text depends on the encodings
        // in token order and not on how the slots are numbered.
        for (const std::size_t slot : encoded.rows[0]) {
            for (const Index p : encoded.sdrs[slot]) out += std::to_string(p) + ",";
            out += ";";
        }
        return out;
    }
    if (name == "sparse_propagate_threshold") {
        std::vector<std::vector<std::pair<Index, float>>> rows(50);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // 7 shares no factor with 1000, so t * 7 + r visits each target once per row, out of
            // order. A row gives all its targets one weight, from 0 to 0.004 by r % 5; the targets
            // therefore end with equal sums, and either all or none pass the threshold.
            for (Index t = 0; t < 1000; ++t) rows[r].push_back({(t * 7 + r) % 1000, 0.001f * (r % 5)});
        }
        IndexList active;
        // Each active row feeds 1000 entries, hence one row per 1000 units. Rows repeat once more
        // than 50 are active.
        for (std::size_t i = 0; i < scale / 1000; ++i) active.push_back(i % 50);
        orvela::spiking::ThresholdPropagation propagation(1000);
        ListRows source{&rows};
        propagation.accumulate(active, source);
        std::string out;
        for (const Index j : propagation.collect(0.5f)) out += std::to_string(j) + ",";
        return out;
    }
    if (name == "apply_homeostatic_scaling") {
        WeightMaps weights(scale / 1000);
        FloatList rates;
        for (std::size_t r = 0; r < weights.size(); ++r) {
            for (Index t = 0; t < 1000; ++t) weights[r][t] = 0.01f * static_cast<float>(t);
            // Rates cycle from 0 to 4 in steps of a half, so the rows lie below, at and above the
            // 1.0 handed to the kernel.
            rates.push_back(0.5f * static_cast<float>(r % 9));
        }
        const WeightMaps scaled = orvela::spiking::apply_homeostatic_scaling(weights, rates, 1.0f, 0.1f);
        std::string out;
        for (const auto& row : scaled) {
            // Reading by id keeps the text independent of the map's iteration order, and `at`
            // throws if the kernel dropped an entry.
            for (Index t = 0; t < 1000; ++t) out += std::to_string(row.at(t)) + ",";
        }
        return out;
    }
    if (name == "build_direct_synapses") {
        IndexList tokens;
        // Squares modulo the prime 977 take at most 489 distinct values, so a long input repeats
        // its tokens and their pairs come up again. Each token is charged as 8 units, matching the
        // 8 passed below.
        for (std::size_t i = 0; i < scale / 8; ++i) tokens.push_back((i * i) % 977);
        const auto table = orvela::synapses::build_direct_synapses(tokens, 8);
        // The builder returns a variant; the generic lambda renders whichever alternative it
        // holds.
        return std::visit(
            [](const auto& t) {
                std::string out;
                for (const auto& level : t.levels) {
                    for (std::size_t e = 0; e < level.posts.size(); ++e) {
                        out += std::to_string(level.posts[e]) + ":" + std::to_string(level.weights[e]) + ",";
                    }
                }
                return out;
            },
            table);
    }
    // Without this failure a misspelt name would return the same empty string twice and pass the
    // comparison of results.
    ADD_FAILURE() << "unknown kernel " << name;
    return {};
}

class InterruptionPoints : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { hook_calls = 0; }
    // The installed hook outlasts the test body, so it is removed here, also after a failed or
    // throwing test; otherwise the next test's quiet run would call it.
    void TearDown() override { orvela::set_interrupt_hook(nullptr); }
};

// Long enough for many check intervals.
constexpr std::size_t kLong = 4 * orvela::InterruptCountdown::kCheckInterval;

TEST_P(InterruptionPoints, ThrowingHookAbandonsTheCall) {
    orvela::set_interrupt_hook(&interrupt);
    EXPECT_THROW(run(GetParam(), kLong), Interrupted);
    // Four intervals of work would reach the hook several times; a single call shows that the
    // first throw ended the kernel.
    EXPECT_EQ(hook_calls, 1);
}

TEST_P(InterruptionPoints, ReturningHookLeavesTheResult) {
    // Must run before the hook is installed, as this is the result without one.
    const std::string quiet = run(GetParam(), kLong);
    orvela::set_interrupt_hook(&count_call);
    EXPECT_EQ(run(GetParam(), kLong), quiet);
    // Equal results alone would also come from a kernel that never calls the hook.
    EXPECT_GT(hook_calls, 1);
}

TEST_P(InterruptionPoints, ShortCallNeverReachesTheHook) {
    orvela::set_interrupt_hook(&interrupt);
    // A sixteenth of an interval leaves ample room for the work estimates in `run` being rough.
    // With the throwing hook installed, a stray call would show as an exception and in the count.
    EXPECT_NO_THROW(run(GetParam(), orvela::InterruptCountdown::kCheckInterval / 16));
    EXPECT_EQ(hook_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(ModuleFunctions, InterruptionPoints,
                         ::testing::Values("calculate_sdr_overlap", "calculate_sdr_overlap (sets)",
                                           "batch_tokens_to_sdr", "sparse_propagate_threshold",
                                           "apply_homeostatic_scaling", "build_direct_synapses"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "calculate_sdr_overlap (sets)" becomes
                                 // "calculate_sdr_overlap__sets_". The cast is needed because
                                 // isalnum is undefined for negative char values.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// ---------------------------------------------------------------- stop signals

int watch_calls = 0;
void count_watch() { ++watch_calls; }

/// Each array kernel that changes nothing, on an input of about `scale`
/// units of work.
void run_array_kernel(const std::string& name, std::size_t scale) {
    IndexList tokens;
    for (std::size_t i = 0; i < scale / 8; ++i) tokens.push_back((i * i) % 977);
    if (name == "encode_tokens") {
        // scale / 64 is never more than the scale / 8 tokens built above, so this only shortens
        // the list.
        tokens.resize(scale / 64);
        orvela::sdr::encode_tokens(tokens, 1 << 20, 0.05f, 3);
    } else if (name == "direct_synapse_arrays") {
        orvela::synapses::direct_synapse_arrays(tokens, 8);
    } else if (name == "count_direct_pairs") {
        orvela::synapses::count_direct_pairs(tokens, 8, {});
    } else if (name == "merge_direct_counts" || name == "direct_weights") {
        // Counts of `scale` rows, made once, before any signal.
        static std::map<std::size_t, orvela::synapses::DirectCounts> made;
        // The map is static, so the counts for one scale are built by the first test that needs
        // them and reused by the others. `fresh` is true only for that first insertion.
        auto [it, fresh] = made.try_emplace(scale);
        if (fresh) {
            // Hides the test's signal during preparation. Otherwise a raised signal would stop the
            // building itself, and its watch call would be added to the one expected from the
            // kernel. The scope ends with this block, before the kernel under test runs.
            const orvela::StopSignalScope unwatched(nullptr);
            IndexList distinct(scale);
            // With all ids distinct no pair of neighbours repeats, so the number of rows grows
            // with the number of tokens instead of levelling off.
            for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = i;
            it->second = orvela::synapses::count_direct_pairs(distinct, 1, {});
        }
        const orvela::synapses::DirectCounts& counts = it->second;
        if (name == "direct_weights") {
            orvela::synapses::direct_weights(counts.view());
        } else {
            // Merging a table with itself makes every row meet an equal key in the other part.
            const std::vector<orvela::synapses::DirectCountsView> parts{counts.view(), counts.view()};
            orvela::synapses::merge_direct_counts(parts);
        }
    } else if (name == "search_many") {
        orvela::sdr::ScalableSDRMemory memory(0.0f);
        IndexList bits(100);
        for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = i;
        // All 1000 memories hold the same 100 bits as each query, so every query has to consider
        // all of them; that is why a query is charged as 1000 units.
        for (Index id = 0; id < 1000; ++id) memory.add_memory(id, bits);
        const std::size_t queries = scale / 1000;
        std::vector<std::int64_t> offsets(queries + 1);
        IndexList positions;
        for (std::size_t q = 0; q < queries; ++q) {
            positions.insert(positions.end(), bits.begin(), bits.end());
            // offsets[0] stays 0 and query q covers positions offsets[q] up to offsets[q + 1], so
            // two queries give 0, 100, 200. With no queries the single 0 remains.
            offsets[q + 1] = static_cast<std::int64_t>(positions.size());
        }
        orvela::sdr::search_many(memory, {offsets, positions}, 10);
    } else {
        ADD_FAILURE() << "unknown kernel " << name;
    }
}

class StopSignals : public ::testing::TestWithParam<std::tuple<const char*, std::size_t>> {
protected:
    void SetUp() override {
        watch_calls = 0;
        orvela::set_thread_count(std::get<1>(GetParam()));
        signal_.watch = &count_watch;
    }
    // The thread count is global state; going back to 1 keeps later tests off the pool.
    void TearDown() override { orvela::set_thread_count(1); }

    // The scope in each test body holds a pointer to this member, which outlives it because the
    // fixture is destroyed after the body.
    orvela::StopSignal signal_;
};

TEST_P(StopSignals, RaisedSignalStopsTheKernel) {
    const std::string name = std::get<0>(GetParam());
    // Raised before the kernel starts, so the outcome does not depend on timing between threads.
    signal_.raised = true;
    const orvela::StopSignalScope scope(&signal_);
    EXPECT_THROW(run_array_kernel(name, kLong), orvela::StopRequested);
    // Holds with two threads as well: the watch function must not run once per worker.
    EXPECT_EQ(watch_calls, 1);
}

TEST_P(StopSignals, QuietSignalIsWatchedOnce) {
    const orvela::StopSignalScope scope(&signal_);
    EXPECT_NO_THROW(run_array_kernel(std::get<0>(GetParam()), kLong));
    EXPECT_EQ(watch_calls, 1);
}

TEST_P(StopSignals, ShortCallIsNeverWatched) {
    signal_.raised = true;
    const orvela::StopSignalScope scope(&signal_);
    // 64 units leave encode_tokens a single token and search_many no query at all. The raised
    // signal must go unnoticed, since so short a call never checks it.
    EXPECT_NO_THROW(run_array_kernel(std::get<0>(GetParam()), 64));
    EXPECT_EQ(watch_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(ArrayKernels, StopSignals,
                         ::testing::Combine(::testing::Values("encode_tokens", "direct_synapse_arrays",
                                                              "count_direct_pairs", "merge_direct_counts",
                                                              "direct_weights", "search_many"),
                                            ::testing::Values(std::size_t{1}, std::size_t{2})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_on_" +
                                    std::to_string(std::get<1>(info.param)) + "_threads";
                         });

}  // namespace
