// SpikeWTARouter: winner-take-all routing of input spikes to experts.
#pragma once

#include "common/types.hpp"

namespace orvela::routing {

class SpikeWTARouter {
public:
    SpikeWTARouter(Index input_dim, Index num_experts, Index top_k);

    void set_weights(WeightMaps weights);
    const WeightMaps& get_weights() const;
    const FloatList& get_thresholds() const;
    void set_thresholds(FloatList thresholds);
    // With learning, thresholds change only after ranking: all shrink by 0.95, then winners gain
    // 2.0, so 1.0 becomes 2.95 for a winner and 0.95 otherwise.
    IndexList route(const IndexList& input_spikes, bool learning);
    void update_weights(const IndexList& input_spikes, const IndexList& winners, float lr);
    void decay_weights(float decay_rate);

private:
    WeightMaps weights_;
    // Needs at least one entry per expert; route checks this before scoring.
    FloatList thresholds_;
};

}  // namespace orvela::routing
