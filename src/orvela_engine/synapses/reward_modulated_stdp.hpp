// RewardModulatedSTDP: eligibility traces turned into weight change by reward.
//
// Coincident pre/post spikes raise a decaying trace per synapse
// (update_trace); a reward later moves each traced synapse's weight by
// reward * rate * trace, clamped to [0, 5] (apply_reward). There are input_dim
// pre rows from construction; post indices are unbounded.
//
// The live traces sit in one dense array, so a call costs the live traces and
// never input_dim; per-row indexes find a synapse's trace and weight. Weights
// are never removed, so each trace remembers where its weight lives once
// apply_reward has created it, and later rewards need no look-up.
#pragma once

#include <cstddef>
#include <vector>

#include "common/types.hpp"

namespace orvela::synapses {

class RewardModulatedSTDP {
public:
    RewardModulatedSTDP(Index input_dim, float trace_decay);

    void update_trace(const IndexList& pre_spikes, const IndexList& post_spikes);
    void apply_reward(float reward, float learning_rate);

    /// Snapshots for native tests (Python has no getter): row p maps post -> value.
    WeightMaps weights() const;
    WeightMaps traces() const;

private:
    /// Post index -> position, one map per pre row.
    using RowIndex = HashMap<Index, std::size_t>;

    static constexpr std::size_t no_weight = static_cast<std::size_t>(-1);

    struct Trace {
        Index pre;
        Index post;
        float value;
        std::size_t weight;  // slot in weight_values_, or no_weight until a reward creates it
    };

    /// Removes live trace i by moving the last one into its place.
    void remove_trace(std::size_t i);

    std::vector<RowIndex> trace_rows_;   // post -> position in live_
    std::vector<RowIndex> weight_rows_;  // post -> slot in weight_values_
    std::vector<Trace> live_;
    FloatList weight_values_;
    IndexList post_scratch_;  // distinct post spikes of the current call
    float trace_decay_;
};

}  // namespace orvela::synapses
