/*
 * Runs a sparse spiking layer: propagate() leaks the stored potentials, adds the weights leaving
 * the active neurons, then fires and zeroes the strongest, while apply_stdp() changes the same
 * weight rows from pre and post lists given by the caller. Potentials, neuron indices and the slot
 * index grow together in find_or_add and are cleared together, so a slot means the same neuron in
 * all three. Active or pre indices past the last weight row are skipped.
 */
#include "spiking/spike_engine.hpp"

#include <algorithm>

#include "common/dense_scan.hpp"
#include "common/map_walk.hpp"
#include "common/nan_bounds.hpp"

namespace orvela::spiking {

namespace {

constexpr float kCeiling = 3.0f;        // potentiation stops here
constexpr float kDepressionShare = 0.05f;
constexpr float kPruneBelow = 0.01f;    // depressed synapses under this are removed
constexpr float kNewSynapse = 0.2f;
/// Post sets whose indices are all below this are tested through a bitmap.
constexpr Index kPostBitsLimit = Index{1} << 22;

/// Strongest first; equal potentials keep collection order, which makes this
/// a strict total order whose sorted prefix equals a stable sort's.
bool stronger(const auto& a, const auto& b) noexcept {
    // Potentials 2.0, 3.0, 2.0 at positions 0, 1, 2 come out in the order 1, 0, 2.
    if (a.potential > b.potential) return true;
    if (b.potential > a.potential) return false;
    return a.position < b.position;
}

}  // namespace

SpikeEngine::SpikeEngine(float decay_rate) : decay_rate_(decay_rate) {}

void SpikeEngine::set_weights(WeightMaps weights) { weights_ = std::move(weights); }

const WeightMaps& SpikeEngine::get_weights() const { return weights_; }

void SpikeEngine::reset_potentials() {
    slots_.clear();
    potentials_.clear();
    neurons_.clear();
}

std::size_t SpikeEngine::find_or_add(Index t) {
    if (const std::size_t slot = slots_.find(t); slot != SlotIndex::npos) return slot;
    // Storage first, then the index entry: a failed allocation records nothing.
    const std::size_t next = potentials_.size();
    try {
        potentials_.push_back(0.0f);
        neurons_.push_back(t);
        slots_.insert(t, next, next + 1);
    } catch (...) {
        // Either array may already be one longer than next; cutting both back keeps their lengths
        // equal, so slots still match.
        potentials_.resize(std::min(potentials_.size(), next));
        neurons_.resize(std::min(neurons_.size(), next));
        throw;
    }
    return next;
}

IndexList SpikeEngine::propagate(const IndexList& active_spikes, float threshold,
                                 Index max_spikes) {
    const float decay = decay_rate_;
    // The leak comes before the input, so new input is not decayed: 1.0 with decay 0.5 and weight
    // 0.25 gives 0.75, not 0.625.
    for (float& p : potentials_) p = decay * p;

    const std::size_t rows = weights_.size();
    for (Index s : active_spikes) {
        if (s >= rows) continue;
        visit_entries(weights_[s], [this](Index target, float w) {
            std::size_t slot = slots_.direct(target);
            if (slot == SlotIndex::absent) slot = find_or_add(target);
            // Indexed afresh for each synapse, since find_or_add may reallocate the array. A spike
            // listed twice adds its row twice.
            potentials_[slot] = potentials_[slot] + w;
        });
    }

    candidates_.clear();
    const std::size_t stored = potentials_.size();
    std::uint32_t hits[scan_chunk];
    for (std::size_t base = 0; base < stored; base += scan_chunk) {
        const std::size_t count =
            scan_at_or_above(potentials_.data() + base, std::min(scan_chunk, stored - base), threshold, hits);
        for (std::size_t h = 0; h < count; ++h) {
            // Hits count from the start of their chunk, so base turns them into slots.
            const std::size_t slot = base + hits[h];
            candidates_.push_back({potentials_[slot], candidates_.size(), slot});
        }
    }

    const std::size_t n = candidates_.size();
    const std::size_t keep = max_spikes < n ? static_cast<std::size_t>(max_spikes) : n;
    // Leak and input stay applied on this exit; only the firing and its resets are left out.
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
        fired.push_back(neurons_[candidates_[i].slot]);
        // Candidates cut off by max_spikes are not reset; they keep their potential and compete
        // again after the next leak.
        potentials_[candidates_[i].slot] = 0.0f;
    }
    return fired;
}

template <class InPost>
void SpikeEngine::learn(const IndexList& pre_spikes, const IndexList& post_spikes, float lr, InPost in_post) {
    const std::size_t rows = weights_.size();
    const float d = lr * kDepressionShare;
    for (Index p : pre_spikes) {
        if (p >= rows) continue;
        WeightMap& row = weights_[p];
        update_entries(row, [&](Index target, float& w) {
            if (in_post(target)) {
                w = cap_at(w + lr, kCeiling);
                return false;
            }
            // With lr 0.1, d is 0.005, so a weight of 0.012 falls to about 0.007 and is pruned.
            w = floor_at(w - d, 0.0f);
            return w < kPruneBelow;
        });
        // Growth follows the update, so a new synapse stays at 0.2 in this pass, and existing ones
        // are left alone. A pre neuron listed twice goes through both again: with lr 0.1 its new
        // synapse ends at 0.3.
        for (Index t : post_spikes) row.try_emplace(t, kNewSynapse);
    }
}

void SpikeEngine::apply_stdp(const IndexList& pre_spikes, const IndexList& post_spikes,
                             float lr) {
    if (pre_spikes.empty()) return;
    Index largest = 0;
    for (const Index t : post_spikes) largest = std::max(largest, t);
    if (largest < kPostBitsLimit) {
        // Small post indices (the usual case): one bit test per synapse.
        const std::size_t words = static_cast<std::size_t>(largest / 64 + 1);
        // The bitmap only grows. For a largest index of 130, words is 3 and bound 192; a target at
        // or past bound cannot be in the post set, so its bit is not read.
        if (post_bits_.size() < words) post_bits_.resize(words, 0);
        for (const Index t : post_spikes) post_bits_[t / 64] |= std::uint64_t{1} << (t % 64);
        const std::uint64_t* bits = post_bits_.data();
        const Index bound = Index{words} * 64;
        try {
            learn(pre_spikes, post_spikes, lr,
                  [bits, bound](Index t) { return t < bound && ((bits[t / 64] >> (t % 64)) & 1) != 0; });
        } catch (...) {
            // The next call ORs into these words and relies on finding them clear, so a failed
            // pass must clean up as well.
            for (const Index t : post_spikes) post_bits_[t / 64] = 0;
            throw;
        }
        for (const Index t : post_spikes) post_bits_[t / 64] = 0;
        return;
    }
    post_set_.clear();
    post_set_.reserve(post_spikes.size());
    post_set_.insert(post_spikes.begin(), post_spikes.end());
    learn(pre_spikes, post_spikes, lr, [this](Index t) { return post_set_.contains(t); });
}

void SpikeEngine::normalize_weights(float max_weight) {
    for (WeightMap& row : weights_) {
        // This is an upper cap, not a rescaling: weights at or below max_weight, negative ones
        // included, keep their value.
        visit_entries(row, [max_weight](Index, float& w) {
            if (w > max_weight) w = max_weight;
        });
    }
}

}  // namespace orvela::spiking
