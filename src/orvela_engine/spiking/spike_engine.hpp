// SpikeEngine: leaky propagation through a sparse synapse table, with STDP.
//
// Rows are loaded by the caller (row r = synapses leaving neuron r); targets
// are unbounded indices. A neuron gets a potential at its first input and
// keeps it, also at 0.0 after firing, until reset_potentials(); potentials
// are stored densely in order of creation (found through a SlotIndex), so the
// leak and the threshold test are plain passes over an array. propagate()
// fires the strongest neurons at or above a threshold; apply_stdp()
// potentiates, depresses, prunes and grows synapses.
#pragma once

#include "common/slot_index.hpp"
#include "common/state_access.hpp"
#include "common/types.hpp"

namespace orvela::spiking {

class SpikeEngine {
    friend struct checkpoint::StateCodec<SpikeEngine>;

public:
    explicit SpikeEngine(float decay_rate);

    void set_weights(WeightMaps weights);
    const WeightMaps& get_weights() const;
    void reset_potentials();
    IndexList propagate(const IndexList& active_spikes, float threshold, Index max_spikes);
    void apply_stdp(const IndexList& pre_spikes, const IndexList& post_spikes, float lr);
    void normalize_weights(float max_weight);

private:
    /// A neuron at or above the threshold, with its rank among the candidates.
    struct Candidate {
        float potential;
        std::size_t position;  // collection order, the tie-breaker
        std::size_t slot;
    };

    /// The slot of target t when the direct table has none: found, or new
    /// with potential 0.0.
    std::size_t find_or_add(Index t);
    /// apply_stdp over the rows of `pre_spikes`, with `in_post(t)` testing
    /// membership of the post set.
    template <class InPost>
    void learn(const IndexList& pre_spikes, const IndexList& post_spikes, float lr, InPost in_post);

    WeightMaps weights_;
    SlotIndex slots_;                    ///< target index -> slot
    std::vector<float> potentials_;      ///< by slot
    IndexList neurons_;                  ///< target index of each slot
    std::vector<Candidate> candidates_;  // scratch, kept to reuse its capacity
    std::vector<std::uint64_t> post_bits_;  ///< scratch: the post set as a bitmap, all clear between calls
    HashSet<Index> post_set_;            ///< scratch: the post set when its indices are large
    float decay_rate_;
};

}  // namespace orvela::spiking
