#include "synapses/reward_modulated_stdp.hpp"

#include <algorithm>
#include <cstdint>

#include "common/kernel_error.hpp"

namespace orvela::synapses {
namespace {

constexpr std::size_t kWeight = 0;
constexpr std::size_t kTrace = 1;
constexpr std::size_t kLive = 0;  // mark: leading entries with a live trace

/// Marks a synapse that has a trace but no weight yet. Stored weights are
/// clamped to [0, 5] or NaN, so a negative value cannot be one of them.
constexpr float kNoWeight = -1.0f;

/// Row count for input_dim, refused before anything is allocated when the
/// rows could not be addressed as a table of weight maps (the form the
/// snapshots take), whatever the smaller handles stored here.
std::size_t row_count(Index input_dim) {
    check_capacity<WeightMap>(input_dim);
    return static_cast<std::size_t>(input_dim);
}

}  // namespace

RewardModulatedSTDP::RewardModulatedSTDP(Index input_dim, float trace_decay)
    : rows_(row_count(input_dim)), trace_decay_(trace_decay) {}

void RewardModulatedSTDP::update_trace(const IndexList& pre_spikes, const IndexList& post_spikes) {
    post_scratch_.assign(post_spikes.begin(), post_spikes.end());
    std::sort(post_scratch_.begin(), post_scratch_.end());
    post_scratch_.erase(std::unique(post_scratch_.begin(), post_scratch_.end()), post_scratch_.end());

    if (!post_scratch_.empty()) {
        hash_scratch_.resize(post_scratch_.size());
        for (std::size_t k = 0; k < post_scratch_.size(); ++k) hash_scratch_[k] = post_hash_(post_scratch_[k]);
        for (const Index pre : pre_spikes) {
            if (pre >= rows_.size()) continue;
            Row& row = rows_[pre];
            std::uint32_t live = row.mark(kLive);
            // Room on the active list first, so that a row with live traces
            // is always on it.
            if (live == 0 && active_.size() == active_.capacity()) {
                active_.reserve(active_.size() < 8 ? 8 : 2 * active_.size());
            }
            for (std::size_t k = 0; k < post_scratch_.size(); ++k) {
                const Index post = post_scratch_[k];
                std::uint32_t i = row.find_hashed(post, hash_scratch_[k]);
                if (i == Row::npos) i = row.append(post, {kNoWeight, 0.0f}, post_hash_);
                if (i >= live) {
                    // A new trace starts at 0.0 and joins the live entries.
                    row.swap_entries(i, live, post_hash_);
                    i = live;
                    row.column<kTrace>()[i] = 0.0f;
                    row.set_mark(kLive, ++live);
                    if (live == 1) active_.push_back(pre);
                }
                float& t = row.column<kTrace>()[i];
                t = t + 1.0f;
            }
        }
    }
    decay_traces();
}

void RewardModulatedSTDP::decay_traces() {
    // Below 0.01 a trace dies (exactly 0.01 and NaN stay): its entry leaves
    // the live ones, and the row too if it never got a weight.
    std::size_t still_active = 0;
    for (const Index p : active_) {
        Row& row = rows_[p];
        float* trace = row.column<kTrace>();
        std::uint32_t live = row.mark(kLive);
        for (std::uint32_t i = 0; i < live;) {
            const float t = trace_decay_ * trace[i];
            trace[i] = t;
            if (!(t < 0.01f)) {
                ++i;
                continue;
            }
            // The last live entry, not decayed yet, takes position i.
            --live;
            row.swap_entries(i, live, post_hash_);
            if (row.column<kWeight>()[live] < 0.0f) {
                row.swap_entries(live, row.size() - 1, post_hash_);
                row.pop_back(post_hash_);
            }
        }
        if (row.empty()) {
            row.clear();
        } else {
            row.set_mark(kLive, live);
        }
        if (live != 0) active_[still_active++] = p;
    }
    active_.resize(still_active);
}

void RewardModulatedSTDP::apply_reward(float reward, float learning_rate) {
    const float gain = reward * learning_rate;
    for (const Index p : active_) {
        Row& row = rows_[p];
        float* weight = row.column<kWeight>();
        const float* trace = row.column<kTrace>();
        const std::uint32_t live = row.mark(kLive);
        for (std::uint32_t i = 0; i < live; ++i) {
            const float w = weight[i] < 0.0f ? 0.1f : weight[i];
            float next = w + gain * trace[i];
            if (next < 0.0f) {
                next = 0.0f;
            } else if (next > 5.0f) {
                next = 5.0f;
            }
            weight[i] = next;
        }
    }
}

WeightMaps RewardModulatedSTDP::traces() const {
    WeightMaps rows(rows_.size());
    for (std::size_t p = 0; p < rows_.size(); ++p) {
        const Row& row = rows_[p];
        const Index* ids = row.ids();
        const float* trace = row.column<kTrace>();
        for (std::uint32_t i = 0; i < row.mark(kLive); ++i) rows[p].emplace(ids[i], trace[i]);
    }
    return rows;
}

WeightMaps RewardModulatedSTDP::weights() const {
    WeightMaps rows(rows_.size());
    for (std::size_t p = 0; p < rows_.size(); ++p) {
        const Row& row = rows_[p];
        const Index* ids = row.ids();
        const float* weight = row.column<kWeight>();
        for (std::uint32_t i = 0; i < row.size(); ++i) {
            if (!(weight[i] < 0.0f)) rows[p].emplace(ids[i], weight[i]);
        }
    }
    return rows;
}

std::size_t RewardModulatedSTDP::stored_entries() const {
    std::size_t n = 0;
    for (const Row& row : rows_) n += row.size();
    return n;
}

}  // namespace orvela::synapses
