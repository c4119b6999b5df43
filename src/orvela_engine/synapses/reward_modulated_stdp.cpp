#include "synapses/reward_modulated_stdp.hpp"

#include <algorithm>

#include "common/kernel_error.hpp"

namespace orvela::synapses {
namespace {

/// Row count for input_dim, refused before anything is allocated when the row
/// headers could not be addressed.
template <class Row>
std::size_t row_count(Index input_dim) {
    check_capacity<Row>(input_dim);
    return static_cast<std::size_t>(input_dim);
}

/// Grows `v` geometrically ahead of a push_back, so that the push cannot fail
/// after the indexes pointing into `v` have been updated.
template <class Vector>
void make_room(Vector& v) {
    if (v.size() == v.capacity()) v.reserve(v.size() < 8 ? 8 : 2 * v.size());
}

}  // namespace

RewardModulatedSTDP::RewardModulatedSTDP(Index input_dim, float trace_decay)
    : trace_rows_(row_count<RowIndex>(input_dim)),
      weight_rows_(trace_rows_.size()),
      trace_decay_(trace_decay) {}

void RewardModulatedSTDP::update_trace(const IndexList& pre_spikes, const IndexList& post_spikes) {
    post_scratch_.assign(post_spikes.begin(), post_spikes.end());
    std::sort(post_scratch_.begin(), post_scratch_.end());
    post_scratch_.erase(std::unique(post_scratch_.begin(), post_scratch_.end()), post_scratch_.end());

    if (!post_scratch_.empty()) {
        for (const Index pre : pre_spikes) {
            if (pre >= trace_rows_.size()) continue;
            RowIndex& row = trace_rows_[pre];
            for (const Index post : post_scratch_) {
                if (const auto it = row.find(post); it != row.end()) {
                    float& t = live_[it->second].value;
                    t = t + 1.0f;
                    continue;
                }
                make_room(live_);
                row.emplace(post, live_.size());
                live_.push_back(Trace{pre, post, 0.0f + 1.0f, no_weight});
            }
        }
    }

    // Decay every live trace; below 0.01 it goes (exactly 0.01 and NaN stay).
    // A removal moves a not yet decayed trace into slot i, so i is kept.
    for (std::size_t i = 0; i < live_.size();) {
        float& t = live_[i].value;
        t = trace_decay_ * t;
        if (t < 0.01f) {
            remove_trace(i);
        } else {
            ++i;
        }
    }
}

void RewardModulatedSTDP::remove_trace(std::size_t i) {
    trace_rows_[live_[i].pre].erase(live_[i].post);
    const std::size_t last = live_.size() - 1;
    if (i != last) {
        live_[i] = live_[last];
        trace_rows_[live_[i].pre].find(live_[i].post)->second = i;
    }
    live_.pop_back();
}

void RewardModulatedSTDP::apply_reward(float reward, float learning_rate) {
    const float gain = reward * learning_rate;
    for (Trace& trace : live_) {
        if (trace.weight == no_weight) {
            make_room(weight_values_);
            const auto [it, inserted] = weight_rows_[trace.pre].try_emplace(trace.post, weight_values_.size());
            if (inserted) weight_values_.push_back(0.1f);
            trace.weight = it->second;
        }
        float& w = weight_values_[trace.weight];
        float next = w + gain * trace.value;
        if (next < 0.0f) {
            next = 0.0f;
        } else if (next > 5.0f) {
            next = 5.0f;
        }
        w = next;
    }
}

WeightMaps RewardModulatedSTDP::traces() const {
    WeightMaps rows(trace_rows_.size());
    for (const Trace& t : live_) rows[t.pre].emplace(t.post, t.value);
    return rows;
}

WeightMaps RewardModulatedSTDP::weights() const {
    WeightMaps rows(weight_rows_.size());
    for (std::size_t p = 0; p < weight_rows_.size(); ++p) {
        for (const auto& [post, slot] : weight_rows_[p]) rows[p].emplace(post, weight_values_[slot]);
    }
    return rows;
}

}  // namespace orvela::synapses
