#include "synapses/reward_modulated_stdp.hpp"

#include <algorithm>

#include "common/kernel_error.hpp"

namespace orvela::synapses {
namespace {

/// Row count for input_dim, refused before anything is allocated when the row
/// headers could not be addressed.
std::size_t row_count(Index input_dim) {
    check_capacity<WeightMap>(input_dim);
    return static_cast<std::size_t>(input_dim);
}

}  // namespace

RewardModulatedSTDP::RewardModulatedSTDP(Index input_dim, float trace_decay)
    : weights_(row_count(input_dim)), traces_(weights_.size()), trace_decay_(trace_decay) {}

void RewardModulatedSTDP::update_trace(const IndexList& pre_spikes, const IndexList& post_spikes) {
    post_scratch_.assign(post_spikes.begin(), post_spikes.end());
    std::sort(post_scratch_.begin(), post_scratch_.end());
    post_scratch_.erase(std::unique(post_scratch_.begin(), post_scratch_.end()), post_scratch_.end());

    if (!post_scratch_.empty()) {
        for (const Index pre : pre_spikes) {
            if (pre >= traces_.size()) continue;
            WeightMap& row = traces_[pre];
            if (row.empty()) live_rows_.push_back(pre);
            for (const Index post : post_scratch_) {
                float& t = row.try_emplace(post, 0.0f).first->second;
                t = t + 1.0f;
            }
        }
    }

    // Decay every live trace; below 0.01 it goes (exactly 0.01 and NaN stay).
    std::size_t kept = 0;
    for (const Index p : live_rows_) {
        WeightMap& row = traces_[p];
        for (auto it = row.begin(); it != row.end();) {
            const auto entry = it++;  // erasing leaves every other position in place
            entry->second = trace_decay_ * entry->second;
            if (entry->second < 0.01f) row.erase(entry);
        }
        if (!row.empty()) live_rows_[kept++] = p;
    }
    live_rows_.resize(kept);
}

void RewardModulatedSTDP::apply_reward(float reward, float learning_rate) {
    const float gain = reward * learning_rate;
    for (const Index p : live_rows_) {
        WeightMap& weights = weights_[p];
        for (const auto& [post, trace] : traces_[p]) {
            float& w = weights.try_emplace(post, 0.1f).first->second;
            float next = w + gain * trace;
            if (next < 0.0f) {
                next = 0.0f;
            } else if (next > 5.0f) {
                next = 5.0f;
            }
            w = next;
        }
    }
}

}  // namespace orvela::synapses
