#include "routing/spike_wta_router.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/kernel_error.hpp"
#include "common/map_walk.hpp"

namespace orvela::routing {

namespace {

constexpr float kThresholdDecay = 0.95f;
// An expert that wins every learning step goes to 2.0, then 2.0 * 0.95 + 2.0 = 3.9, and levels off
// near 2.0 / 0.05 = 40.
constexpr float kThresholdRaise = 2.0f;
constexpr float kWeightCeiling = 3.0f;   // winners' weights stop here
constexpr float kLossShare = 0.1f;       // losers lose lr * kLossShare
constexpr float kPruneBelow = 0.05f;     // weights under this are removed
// Must exceed kPruneBelow, or a new weight would go at its first loss. With lr 0.2 a loss is 0.02,
// so 0.1 falls to 0.08, 0.06, then 0.04 and is removed.
constexpr float kNewWeight = 0.1f;       // a winner's first weight on a line

// Up to this many winners, ranking is one pass over the experts keeping the
// best few in order; beyond it, a full stable sort.
constexpr Index kSelectionLimit = 16;

/// min(lr + w, ceiling) where a NaN sum yields the ceiling.
float strengthen(float w, float lr) noexcept {
    const float sum = lr + w;
    return sum < kWeightCeiling ? sum : kWeightCeiling;
}

/// max(w - d, 0.0) where a NaN difference yields 0.0.
float weaken(float w, float d) noexcept {
    const float diff = w - d;
    return diff > 0.0f ? diff : 0.0f;
}

}  // namespace

SpikeWTARouter::SpikeWTARouter(Index input_dim, Index num_experts, Index top_k)
    : num_experts_(num_experts), top_k_(top_k) {
    check_capacity<WeightMap>(input_dim);
    check_capacity<float>(num_experts);
    weights_.resize(static_cast<std::size_t>(input_dim));
    thresholds_.assign(static_cast<std::size_t>(num_experts), 0.0f);
}

void SpikeWTARouter::set_weights(WeightMaps weights) { weights_ = std::move(weights); }

const WeightMaps& SpikeWTARouter::get_weights() const { return weights_; }

const FloatList& SpikeWTARouter::get_thresholds() const { return thresholds_; }

void SpikeWTARouter::set_thresholds(FloatList thresholds) { thresholds_ = std::move(thresholds); }

void SpikeWTARouter::require_thresholds() const {
    if (thresholds_.size() < num_experts_) (void)checked_at(thresholds_, thresholds_.size());
}

void SpikeWTARouter::score_experts(const IndexList& input_spikes) {
    const std::size_t experts = static_cast<std::size_t>(num_experts_);
    scores_.assign(experts, 0.0f);
    const std::size_t rows = weights_.size();
    for (const Index i : input_spikes) {
        if (i >= rows) continue;
        WeightMap& line = weights_[static_cast<std::size_t>(i)];
        visit_entries(line, [this, experts](Index expert, float w) {
            if (expert < experts) scores_[expert] = w + scores_[expert];
        });
    }
    for (std::size_t j = 0; j < experts; ++j) scores_[j] = scores_[j] - thresholds_[j];
}

IndexList SpikeWTARouter::rank_experts(Index count) const {
    const std::size_t experts = scores_.size();
    IndexList ranked;
    if (count == 0 || experts == 0) return ranked;

    if (count < experts && count <= kSelectionLimit) {
        // Keep the best `count` seen so far, best first. A later expert has
        // the larger index, so it must strictly beat a kept one to pass it:
        // the result equals the stable sort's prefix. A NaN score beats
        // nothing and is beaten by nothing, so the pass stays well defined.
        const std::size_t keep = static_cast<std::size_t>(count);
        ranked.reserve(keep);
        for (std::size_t j = 0; j < experts; ++j) {
            const float score = scores_[j];
            // With scores 1, 3, 3, 2 and count 2, the list goes [0], [1, 0], [1, 2]: expert 2
            // evicts 0 but stays behind its equal, 1, and expert 3 cannot beat the last kept.
            if (ranked.size() == keep) {
                if (!(scores_[ranked.back()] < score)) continue;
                ranked.pop_back();
            }
            auto slot = ranked.end();
            while (slot != ranked.begin() && scores_[*(slot - 1)] < score) --slot;
            ranked.insert(slot, j);
        }
        return ranked;
    }

    struct Candidate {
        float score;
        Index expert;
    };
    std::vector<Candidate> order;
    order.reserve(experts);
    for (std::size_t j = 0; j < experts; ++j) order.push_back({scores_[j], j});
    std::stable_sort(order.begin(), order.end(),
                     [](const Candidate& a, const Candidate& b) { return b.score < a.score; });
    const std::size_t keep = count < experts ? static_cast<std::size_t>(count) : experts;
    ranked.reserve(keep);
    for (std::size_t r = 0; r < keep; ++r) ranked.push_back(order[r].expert);
    return ranked;
}

IndexList SpikeWTARouter::route(const IndexList& input_spikes, bool learning) {
    // Comes before any write, so a failure leaves the router unchanged. Thresholds beyond
    // num_experts_ are accepted but neither used nor decayed.
    require_thresholds();
    score_experts(input_spikes);
    IndexList winners = rank_experts(top_k_);
    if (learning) {
        const std::size_t experts = static_cast<std::size_t>(num_experts_);
        // Decay runs over all experts before the raise, so winners gain the full kThresholdRaise.
        for (std::size_t j = 0; j < experts; ++j) thresholds_[j] = thresholds_[j] * kThresholdDecay;
        for (const Index w : winners) thresholds_[w] = thresholds_[w] + kThresholdRaise;
    }
    return winners;
}

void SpikeWTARouter::update_weights(const IndexList& input_spikes, const IndexList& winners,
                                    float lr) {
    // Which winner is inserted first only affects a map's unspecified order,
    // so the set's ascending order serves.
    winner_set_.assign(winners);
    const IndexList& members = winner_set_.members();

    const float loss = lr * kLossShare;
    const std::size_t rows = weights_.size();
    for (const Index i : input_spikes) {
        if (i >= rows) continue;
        WeightMap& line = weights_[static_cast<std::size_t>(i)];
        std::size_t winners_present = 0;
        update_entries(line, [&](Index expert, float& w) {
            if (winner_set_.contains(expert)) {
                w = strengthen(w, lr);
                ++winners_present;
                return false;
            }
            w = weaken(w, loss);
            return w < kPruneBelow;
        });
        if (winners_present == members.size()) continue;
        for (const Index e : members) line.try_emplace(e, kNewWeight);
    }
}

void SpikeWTARouter::decay_weights(float decay_rate) {
    for (WeightMap& line : weights_) {
        update_entries(line, [decay_rate](Index, float& w) {
            w = decay_rate * w;
            return w < kPruneBelow;
        });
    }
}

}  // namespace orvela::routing
