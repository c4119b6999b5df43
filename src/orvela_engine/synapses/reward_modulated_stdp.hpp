// RewardModulatedSTDP: eligibility traces turned into weight change by reward.
//
// Coincident pre/post spikes raise a decaying trace per synapse
// (update_trace); a reward later moves each traced synapse's weight by
// reward * rate * trace, clamped to [0, 5] (apply_reward). Both tables have
// input_dim rows from construction; post indices are unbounded. Only rows that
// hold traces are visited, so a call costs the live traces, not input_dim.
#pragma once

#include "common/types.hpp"

namespace orvela::synapses {

class RewardModulatedSTDP {
public:
    RewardModulatedSTDP(Index input_dim, float trace_decay);

    void update_trace(const IndexList& pre_spikes, const IndexList& post_spikes);
    void apply_reward(float reward, float learning_rate);

    /// Read access for native tests; Python has no getter.
    const WeightMaps& weights() const { return weights_; }
    const WeightMaps& traces() const { return traces_; }

private:
    WeightMaps weights_;
    WeightMaps traces_;
    IndexList live_rows_;    // rows of traces_ that are not empty, each once
    IndexList post_scratch_; // distinct post spikes of the current call
    float trace_decay_;
};

}  // namespace orvela::synapses
