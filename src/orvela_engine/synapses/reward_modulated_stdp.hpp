// RewardModulatedSTDP: eligibility traces turned into weight change by reward.
#pragma once

#include "common/types.hpp"

namespace orvela::synapses {

class RewardModulatedSTDP {
public:
    RewardModulatedSTDP(Index input_dim, float trace_decay);

    void update_trace(const IndexList& pre_spikes, const IndexList& post_spikes);
    void apply_reward(float reward, float learning_rate);

private:
    float trace_decay_;
};

}  // namespace orvela::synapses
