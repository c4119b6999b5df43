// CausalSynapses: delayed token-to-token synapses learned from spike histories.
//
// Table d holds the synapses of delay d (pre token -> post token -> weight);
// all max_delay + 1 tables exist from construction and entries are never
// removed. A spike history lists the tokens that spiked at each delay, delay 0
// first; elements beyond max_delay are ignored. train_step strengthens every
// history token toward the next token and decays its rivals; predict_and_learn
// predicts from the summed potentials and strengthens toward what it missed.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "synapses/post_map.hpp"

namespace orvela::synapses {

class CausalSynapses {
public:
    /// Pre token -> its post map, for one delay.
    using Table = HashMap<Index, PostMap>;

    explicit CausalSynapses(Index max_delay);

    void train_step(const IndexLists& spike_history, Index next_token, float learning_rate);
    WeightMap calculate_potentials(const IndexLists& spike_history) const;
    WeightMap get_token_fan_in() const;
    std::pair<IndexList, float> predict_and_learn(const IndexLists& spike_history,
                                                  const IndexList& actual_next_spikes,
                                                  float learning_rate, float threshold);

private:
    /// Number of history elements a walk visits.
    std::size_t walk_length(const IndexLists& spike_history) const;
    /// Calls f(potential factor, post map) for every history token that has
    /// a post map at a visited delay: delays ascending, tokens in list order.
    template <class F>
    void for_each_post_map(const IndexLists& spike_history, F&& f) const;

    std::vector<Table> tables_;  // one per delay 0..max_delay
};

}  // namespace orvela::synapses
