// CausalSynapses: delayed token-to-token synapses learned from spike histories.
#pragma once

#include "common/types.hpp"

namespace orvela::synapses {

class CausalSynapses {
public:
    explicit CausalSynapses(Index max_delay);

    void train_step(const IndexLists& spike_history, Index next_token, float learning_rate);
    WeightMap calculate_potentials(const IndexLists& spike_history) const;
    WeightMap get_token_fan_in() const;
    std::pair<IndexList, float> predict_and_learn(const IndexLists& spike_history,
                                                  const IndexList& actual_next_spikes,
                                                  float learning_rate, float threshold);

private:
    Index max_delay_;
};

}  // namespace orvela::synapses
