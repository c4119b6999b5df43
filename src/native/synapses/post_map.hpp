// PostMap: the synapses leaving one pre token at one delay of CausalSynapses,
// post token -> 32-bit weight, in insertion order.
//
// Entries are only ever added, so a row is a SynapseRow with one weight
// column: the decay of rivals and the sums of potentials and fan-in are plain
// array scans, single look-ups a short scan or one index probe.
#pragma once

#include <cstdint>

#include "synapses/synapse_row.hpp"

namespace orvela::synapses {

using PostMap = SynapseRow<1>;

/// Multiplies every weight of `posts` by `keep` except the one at `spared`.
inline void scale_all_but(PostMap& posts, std::uint32_t spared, float keep) noexcept {
    float* w = posts.column<0>();
    const float kept = w[spared];
    const std::uint32_t n = posts.size();
    for (std::uint32_t i = 0; i < n; ++i) w[i] = w[i] * keep;
    w[spared] = kept;
}

}  // namespace orvela::synapses
