// SpikeEngine: leaky propagation through a sparse synapse table, with STDP.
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
    WeightMaps weights_;
    WeightMap potentials_;
    float decay_rate_;
};

}  // namespace orvela::spiking
