// PostMap: the synapses leaving one pre token, post token -> 32-bit weight.
//
// Entries are only ever added, never removed, so they live in two dense
// arrays (post tokens, weights) in insertion order, with a hash index from
// post token to slot. Passes over every weight (the decay of rivals,
// potentials, fan-in) are then plain array scans the compiler vectorises,
// while single look-ups cost one probe, as in a flat map.
#pragma once

#include <cstddef>

#include "common/types.hpp"

namespace orvela::synapses {

class PostMap {
public:
    std::size_t size() const { return posts_.size(); }
    const IndexList& posts() const { return posts_; }
    const FloatList& weights() const { return weights_; }

    /// Slot of `post`, appended with weight 0.0 when absent.
    std::size_t slot(Index post) {
        if (const auto it = index_.find(post); it != index_.end()) return it->second;
        // Room first, so a failed allocation leaves the three parts consistent.
        const std::size_t n = posts_.size();
        if (n == posts_.capacity() || n == weights_.capacity()) {
            const std::size_t room = n < 4 ? 4 : 2 * n;
            posts_.reserve(room);
            weights_.reserve(room);
        }
        index_.emplace(post, n);
        posts_.push_back(post);
        weights_.push_back(0.0f);
        return n;
    }

    /// Weight of `post`, or null when there is no such synapse.
    const float* find(Index post) const {
        const auto it = index_.find(post);
        return it == index_.end() ? nullptr : &weights_[it->second];
    }

    float& weight_at(std::size_t slot) { return weights_[slot]; }

    /// Multiplies every weight by `keep` except the one in slot `spared`.
    void scale_all_but(std::size_t spared, float keep) {
        const float kept = weights_[spared];
        float* w = weights_.data();
        const std::size_t n = weights_.size();
        for (std::size_t i = 0; i < n; ++i) w[i] = w[i] * keep;
        weights_[spared] = kept;
    }

private:
    HashMap<Index, std::size_t> index_;
    IndexList posts_;
    FloatList weights_;
};

}  // namespace orvela::synapses
