// The weight of a direct synapse, shared by the list and the array builders.
#pragma once

#include <cmath>
#include <cstdint>

namespace orvela::synapses {

/// Weight of a pair counted `pair` times between tokens counted `pre` and
/// `post` times: product, root and quotient in double, then one float rounding.
inline float pair_weight(std::uint64_t pair, std::uint64_t pre, std::uint64_t post) {
    const double product = static_cast<double>(pre) * static_cast<double>(post);
    return static_cast<float>(static_cast<double>(pair) / std::sqrt(product));
}

}  // namespace orvela::synapses
