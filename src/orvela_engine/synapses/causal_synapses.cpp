#include "synapses/causal_synapses.hpp"

#include <algorithm>
#include <limits>

#include "common/kernel_error.hpp"

namespace orvela::synapses {
namespace {

/// How much a delay counts: d * -0.08 + 1.0 in float.
float delay_scale(std::size_t d) {
    return static_cast<float>(d) * -0.08f + 1.0f;
}

/// Weight of delay d in potentials: the scale, never below 0.1.
float potential_factor(std::size_t d) {
    const float s = delay_scale(d);
    return s > 0.1f ? s : 0.1f;
}

/// w + eff * (1 - w): moves a weight toward one by the rate eff.
float strengthened(float w, float eff) {
    return w + eff * (1.0f - w);
}

/// Table count for max_delay, refused before anything is allocated when the
/// headers could not be addressed (or max_delay + 1 does not even fit).
std::size_t table_count(Index max_delay) {
    if (max_delay == std::numeric_limits<Index>::max()) throw KernelError("capacity overflow");
    check_capacity<CausalSynapses::Table>(max_delay + 1);
    return static_cast<std::size_t>(max_delay + 1);
}

/// The actual next token's potential, and whether any synapse reached it.
struct Evidence {
    float potential = 0.0f;
    bool reached = false;
};

}  // namespace

CausalSynapses::CausalSynapses(Index max_delay)
    : tables_(table_count(max_delay)) {}

std::size_t CausalSynapses::walk_length(const IndexLists& spike_history) const {
    return std::min(spike_history.size(), tables_.size());
}

void CausalSynapses::train_step(const IndexLists& spike_history, Index next_token, float learning_rate) {
    const std::size_t steps = walk_length(spike_history);
    for (std::size_t d = 0; d < steps; ++d) {
        const float eff = learning_rate * delay_scale(d);
        if (eff <= 0.0f) continue;  // a NaN rate is not skipped
        const float keep = eff * -0.01f + 1.0f;
        Table& table = tables_[d];
        for (const Index pre : spike_history[d]) {
            PostMap& posts = table.try_emplace(pre).first->second;
            const std::size_t next = posts.slot(next_token);
            posts.scale_all_but(next, keep);
            float& w = posts.weight_at(next);
            w = strengthened(w, eff);
        }
    }
}

template <class F>
void CausalSynapses::for_each_post_map(const IndexLists& spike_history, F&& f) const {
    const std::size_t steps = walk_length(spike_history);
    for (std::size_t d = 0; d < steps; ++d) {
        const Table& table = tables_[d];
        if (spike_history[d].empty() || table.empty()) continue;
        const float factor = potential_factor(d);
        for (const Index pre : spike_history[d]) {
            const auto found = table.find(pre);
            if (found != table.end()) f(factor, found->second);
        }
    }
}

WeightMap CausalSynapses::calculate_potentials(const IndexLists& spike_history) const {
    WeightMap potentials;
    for_each_post_map(spike_history, [&potentials](float factor, const PostMap& post_map) {
        const IndexList& posts = post_map.posts();
        const FloatList& weights = post_map.weights();
        for (std::size_t i = 0; i < posts.size(); ++i) {
            float& p = potentials.try_emplace(posts[i], 0.0f).first->second;
            p = p + factor * weights[i];
        }
    });
    return potentials;
}

WeightMap CausalSynapses::get_token_fan_in() const {
    WeightMap totals;
    for (const Table& table : tables_) {
        for (const auto& entry : table) {
            const IndexList& posts = entry.second.posts();
            const FloatList& weights = entry.second.weights();
            for (std::size_t i = 0; i < posts.size(); ++i) {
                float& total = totals.try_emplace(posts[i], 0.0f).first->second;
                total = weights[i] + total;
            }
        }
    }
    return totals;
}

std::pair<IndexList, float> CausalSynapses::predict_and_learn(const IndexLists& spike_history,
                                                              const IndexList& actual_next_spikes,
                                                              float learning_rate, float threshold) {
    // Only the actual tokens' potentials decide anything, so only they are
    // summed, each in the same (delay, history token) order as
    // calculate_potentials, which gives the same bits.
    HashMap<Index, Evidence> actual;
    actual.reserve(actual_next_spikes.size());
    for (const Index token : actual_next_spikes) actual.try_emplace(token);
    if (actual.empty()) return {IndexList{}, 0.0f};

    for_each_post_map(spike_history, [&actual](float factor, const PostMap& posts) {
        // Each actual token meets each post map at most once: walk the smaller side.
        if (posts.size() <= actual.size()) {
            for (std::size_t i = 0; i < posts.size(); ++i) {
                const auto hit = actual.find(posts.posts()[i]);
                if (hit == actual.end()) continue;
                hit->second.potential = hit->second.potential + factor * posts.weights()[i];
                hit->second.reached = true;
            }
        } else {
            for (auto& [token, evidence] : actual) {
                const float* w = posts.find(token);
                if (w == nullptr) continue;
                evidence.potential = evidence.potential + factor * *w;
                evidence.reached = true;
            }
        }
    });

    IndexList missed;
    for (const auto& [token, evidence] : actual) {
        if (!(evidence.reached && evidence.potential >= threshold)) missed.push_back(token);
    }
    const float miss_rate = static_cast<float>(missed.size()) / static_cast<float>(actual.size());
    if (missed.empty()) return {std::move(missed), miss_rate};

    const std::size_t steps = walk_length(spike_history);
    for (std::size_t d = 0; d < steps; ++d) {
        const float eff = learning_rate * delay_scale(d);
        if (eff <= 0.0f) continue;
        Table& table = tables_[d];
        for (const Index pre : spike_history[d]) {
            PostMap& posts = table.try_emplace(pre).first->second;
            for (const Index token : missed) {
                float& w = posts.weight_at(posts.slot(token));
                w = strengthened(w, eff);
            }
        }
    }
    return {std::move(missed), miss_rate};
}

}  // namespace orvela::synapses
