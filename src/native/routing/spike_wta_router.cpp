/*
 * Scores experts by summing the weight lines of the active inputs, ranks them, and learns by
 * adjusting thresholds and weights separately. A routing call checks the thresholds, fills
 * scores_, then ranks from that shared scratch, so those steps must keep their order. Routing
 * changes thresholds only, and only when learning; the update and decay passes change weights
 * only. A line may split its weights between a dense array with a presence mask and a hash map, so
 * each pass handles both parts.
 */
#include "routing/spike_wta_router.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <cstddef>
#include <utility>

#include "common/kernel_error.hpp"
#include "common/map_walk.hpp"
#include "common/nan_bounds.hpp"

namespace orvela::routing {

namespace {

constexpr float kThresholdDecay = 0.95f;
constexpr float kThresholdRaise = 2.0f;
constexpr float kWeightCeiling = 3.0f;   // winners' weights stop here
constexpr float kLossShare = 0.1f;       // losers lose lr * kLossShare
constexpr float kPruneBelow = 0.05f;     // weights under this are removed
constexpr float kNewWeight = 0.1f;       // a winner's first weight on a line

// Up to this many winners, ranking is one pass over the experts keeping the
// best few in order; beyond it, a full stable sort.
constexpr Index kSelectionLimit = 16;

}  // namespace

// Lines start empty and thresholds at zero, so a fresh router ties all experts at 0.0 and picks
// the lowest indices.
SpikeWTARouter::SpikeWTARouter(Index input_dim, Index num_experts, Index top_k)
    : num_experts_(num_experts), top_k_(top_k) {
    check_capacity<RouterLine>(input_dim);
    check_capacity<float>(num_experts);
    weights_.resize(static_cast<std::size_t>(input_dim));
    thresholds_.assign(static_cast<std::size_t>(num_experts), 0.0f);
}

// make_unique zeroes the array, which gives absent experts the 0.0 that score_experts relies on.
// In the dense branch e is below 64, so the shift stays in range.
void SpikeWTARouter::insert(RouterLine& line, Index e, float w) const {
    if (dense() && e < num_experts_) {
        if (!line.values_) line.values_ = std::make_unique<float[]>(static_cast<std::size_t>(num_experts_));
        line.values_[e] = w;
        line.present_ |= std::uint64_t{1} << e;
    } else {
        line.extra_.emplace(e, w);
    }
}

void SpikeWTARouter::set_weights(WeightMaps weights) {
    // Built aside and moved in at the end, so an exception while filling leaves the old weights in
    // place. The number of lines then follows the argument, not the constructor's input_dim.
    std::vector<RouterLine> lines(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!dense()) {
            lines[i].extra_ = std::move(weights[i]);
            continue;
        }
        visit_entries(weights[i], [&](Index e, float w) { insert(lines[i], e, w); });
    }
    weights_ = std::move(lines);
}

const std::vector<RouterLine>& SpikeWTARouter::get_weights() const { return weights_; }

const FloatList& SpikeWTARouter::get_thresholds() const { return thresholds_; }

void SpikeWTARouter::set_thresholds(FloatList thresholds) { thresholds_ = std::move(thresholds); }

void SpikeWTARouter::require_thresholds() const {
    // Index size() is the first one missing, so this lookup is meant to fail. score_experts reads
    // thresholds_[j] unchecked and depends on this having passed.
    if (thresholds_.size() < num_experts_) (void)checked_at(thresholds_, thresholds_.size());
}

void SpikeWTARouter::score_experts(const IndexList& input_spikes) {
    const std::size_t experts = static_cast<std::size_t>(num_experts_);
    scores_.assign(experts, 0.0f);
    const std::size_t rows = weights_.size();
    for (const Index i : input_spikes) {
        // Inputs without a line add nothing; an input listed twice adds its line twice.
        if (i >= rows) continue;
        const RouterLine& line = weights_[static_cast<std::size_t>(i)];
        // Absent dense weights are 0.0, and adding 0.0 leaves every score
        // as it is (scores start at +0.0 and so never become -0.0).
        if (line.values_) {
            const float* __restrict values = line.values_.get();
            float* __restrict scores = scores_.data();
            for (std::size_t e = 0; e < experts; ++e) scores[e] = values[e] + scores[e];
        }
        visit_entries(line.extra_, [this, experts](Index expert, float w) {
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
        // With scores 1, 3, 3, 2 and count 2, the list grows to [1, 0]; expert 2 then drops expert
        // 0 and goes behind its equal, giving [1, 2]; expert 3 fails against the last one kept.
        for (std::size_t j = 0; j < experts; ++j) {
            const float score = scores_[j];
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
    require_thresholds();
    score_experts(input_spikes);
    IndexList winners = rank_experts(top_k_);
    if (learning) {
        const std::size_t experts = static_cast<std::size_t>(num_experts_);
        // The decay comes before the winners' raise: a steady winner goes from 0 to 2.0, then to
        // 2.0 * 0.95 + 2.0 = 3.9, and levels off near 40, where the decay cancels the raise.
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

    // Winners at or past the expert count stay out of this mask and are matched through the hash
    // map.
    std::uint64_t dense_winners = 0;
    if (dense()) {
        for (const Index e : members) {
            if (e < num_experts_) dense_winners |= std::uint64_t{1} << e;
        }
    }

    const float loss = lr * kLossShare;
    const std::size_t rows = weights_.size();
    for (const Index i : input_spikes) {
        if (i >= rows) continue;
        RouterLine& line = weights_[static_cast<std::size_t>(i)];
        // m is a copy of the mask, so clearing bits in present_ does not disturb the walk.
        for (std::uint64_t m = line.present_; m != 0; m &= m - 1) {
            const int e = std::countr_zero(m);
            float& w = line.values_[e];
            if ((dense_winners >> e) & 1) {
                w = cap_at(lr + w, kWeightCeiling);
                continue;
            }
            w = floor_at(w - loss, 0.0f);
            if (w < kPruneBelow) {
                // The slot must be zeroed along with the bit, because score_experts adds the whole
                // array without looking at the mask.
                w = 0.0f;
                line.present_ &= ~(std::uint64_t{1} << e);
            }
        }
        update_entries(line.extra_, [&](Index expert, float& w) {
            if (winner_set_.contains(expert)) {
                w = cap_at(lr + w, kWeightCeiling);
                return false;
            }
            w = floor_at(w - loss, 0.0f);
            return w < kPruneBelow;
        });
        // Runs after the updates, so a new weight starts at 0.1 without also gaining lr in the
        // same pass. If the input is listed again, its next pass adds lr.
        for (const Index e : members) {
            const bool present = (dense() && e < num_experts_) ? ((line.present_ >> e) & 1) != 0
                                                              : line.extra_.contains(e);
            if (!present) insert(line, e, kNewWeight);
        }
    }
}

// Covers all lines, active or not. At rate 0.5 a weight of 0.08 becomes 0.04 and is removed, while
// 0.2 stays as 0.1.
void SpikeWTARouter::decay_weights(float decay_rate) {
    for (RouterLine& line : weights_) {
        for (std::uint64_t m = line.present_; m != 0; m &= m - 1) {
            const int e = std::countr_zero(m);
            float& w = line.values_[e];
            w = decay_rate * w;
            if (w < kPruneBelow) {
                w = 0.0f;
                line.present_ &= ~(std::uint64_t{1} << e);
            }
        }
        update_entries(line.extra_, [decay_rate](Index, float& w) {
            w = decay_rate * w;
            return w < kPruneBelow;
        });
    }
}

}  // namespace orvela::routing
