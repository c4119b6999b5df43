#include "spiking/spike_engine.hpp"

#include <algorithm>

#include "common/map_walk.hpp"
#include "common/nan_bounds.hpp"

namespace orvela::spiking {

namespace {

constexpr float kCeiling = 3.0f;        // potentiation stops here
constexpr float kDepressionShare = 0.05f;
constexpr float kPruneBelow = 0.01f;    // depressed synapses under this are removed
constexpr float kNewSynapse = 0.2f;

/// Strongest first; equal potentials keep collection order, which makes this
/// a strict total order whose sorted prefix equals a stable sort's.
bool stronger(const auto& a, const auto& b) noexcept {
    if (a.potential > b.potential) return true;
    if (b.potential > a.potential) return false;
    return a.position < b.position;
}

}  // namespace

SpikeEngine::SpikeEngine(float decay_rate) : decay_rate_(decay_rate) {}

void SpikeEngine::set_weights(WeightMaps weights) { weights_ = std::move(weights); }

const WeightMaps& SpikeEngine::get_weights() const { return weights_; }

void SpikeEngine::reset_potentials() { potentials_.clear(); }

IndexList SpikeEngine::propagate(const IndexList& active_spikes, float threshold,
                                 Index max_spikes) {
    const float decay = decay_rate_;
    visit_entries(potentials_, [decay](Index, float& p) { p = decay * p; });

    const std::size_t rows = weights_.size();
    for (Index s : active_spikes) {
        if (s >= rows) continue;
        visit_entries(weights_[s], [this](Index target, float w) {
            float& p = potentials_.try_emplace(target, 0.0f).first->second;
            p = p + w;
        });
    }

    candidates_.clear();
    visit_entries(potentials_, [this, threshold](Index neuron, float& p) {
        if (p >= threshold) candidates_.push_back({p, candidates_.size(), neuron, &p});
    });

    const std::size_t n = candidates_.size();
    const std::size_t keep = max_spikes < n ? static_cast<std::size_t>(max_spikes) : n;
    if (keep == 0) return {};
    auto cmp = [](const Candidate& a, const Candidate& b) { return stronger(a, b); };
    if (keep < n) {
        // Only the first `keep` of the total order matter.
        std::nth_element(candidates_.begin(), candidates_.begin() + keep, candidates_.end(), cmp);
    }
    std::sort(candidates_.begin(), candidates_.begin() + keep, cmp);

    IndexList fired;
    fired.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        fired.push_back(candidates_[i].neuron);
        *candidates_[i].slot = 0.0f;
    }
    return fired;
}

void SpikeEngine::apply_stdp(const IndexList& pre_spikes, const IndexList& post_spikes,
                             float lr) {
    const std::size_t rows = weights_.size();
    if (pre_spikes.empty()) return;

    post_set_.clear();
    post_set_.reserve(post_spikes.size());
    post_set_.insert(post_spikes.begin(), post_spikes.end());

    const float d = lr * kDepressionShare;
    for (Index p : pre_spikes) {
        if (p >= rows) continue;
        WeightMap& row = weights_[p];
        update_entries(row, [&](Index target, float& w) {
            if (post_set_.contains(target)) {
                w = cap_at(w + lr, kCeiling);
                return false;
            }
            w = floor_at(w - d, 0.0f);
            return w < kPruneBelow;
        });
        for (Index t : post_spikes) row.try_emplace(t, kNewSynapse);
    }
}

void SpikeEngine::normalize_weights(float max_weight) {
    for (WeightMap& row : weights_) {
        visit_entries(row, [max_weight](Index, float& w) {
            if (w > max_weight) w = max_weight;
        });
    }
}

}  // namespace orvela::spiking
