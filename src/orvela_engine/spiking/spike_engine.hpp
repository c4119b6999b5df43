// SpikeEngine: leaky propagation through a sparse synapse table, with STDP.
//
// Rows are loaded by the caller (row r = synapses leaving neuron r); targets
// are unbounded indices. Potentials live in a lazily grown map: a neuron gets
// an entry at its first input and keeps it, also at 0.0 after firing, until
// reset_potentials(). propagate() fires the strongest neurons at or above a
// threshold; apply_stdp() potentiates, depresses, prunes and grows synapses.
#pragma once

#include "common/types.hpp"

namespace orvela::spiking {

class SpikeEngine {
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
        Index neuron;
        float* slot;           // its entry in potentials_ (stable: no insertions meanwhile)
    };

    WeightMaps weights_;
    WeightMap potentials_;
    std::vector<Candidate> candidates_;  // scratch, kept to reuse its capacity
    HashSet<Index> post_set_;            // scratch for apply_stdp
    float decay_rate_;
};

}  // namespace orvela::spiking
