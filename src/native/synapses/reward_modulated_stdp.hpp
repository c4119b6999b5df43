// RewardModulatedSTDP: eligibility traces turned into weight change by reward.
//
// Coincident pre/post spikes raise a decaying trace per synapse
// (update_trace); a reward later moves each traced synapse's weight by
// reward * rate * trace, clamped to [0, 5] (apply_reward). There are input_dim
// pre rows from construction; post indices are unbounded.
//
// Row p holds every synapse p -> q that has a weight or a live trace, with
// both values side by side. The entries with a live trace come first in the
// row (the row's mark counts them), and only rows with live traces are on the
// active list, so both calls cost the live traces and never input_dim or the
// weights alone. An entry whose trace dies before it ever got a weight is
// dropped, so memory follows the live entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/seeded_hash.hpp"
#include "common/state_access.hpp"
#include "common/types.hpp"
#include "synapses/synapse_row.hpp"

namespace orvela::synapses {

class RewardModulatedSTDP {
    friend struct checkpoint::StateCodec<RewardModulatedSTDP>;

public:
    RewardModulatedSTDP(Index input_dim, float trace_decay);

    void update_trace(const IndexList& pre_spikes, const IndexList& post_spikes);
    void apply_reward(float reward, float learning_rate);

    /// Snapshots for native tests (Python has no getter): row p maps post -> value.
    WeightMaps weights() const;
    WeightMaps traces() const;
    /// Synapses held (a weight, a live trace or both), for native tests.
    std::size_t stored_entries() const;

private:
    /// Columns: weight (kNoWeight until a reward creates it), trace; mark 0:
    /// the number of leading entries with a live trace.
    using Row = SynapseRow<2, 1>;

    void decay_traces();

    std::vector<Row> rows_;   // one per pre index
    IndexList active_;        // rows with at least one live trace, each once
    IndexList post_scratch_;  // distinct post spikes of the current call
    std::vector<std::uint64_t> hash_scratch_;  // their hashes under post_hash_
    SeededHash post_hash_;    // keys the index of every large row
    float trace_decay_;
};

}  // namespace orvela::synapses
