// LIFNetwork: a lazily grown layer of leaky integrate-and-fire neurons.
//
// A neuron exists from its first input spike. Each forward() is one step:
// leak every potential, add one unit per input spike, fire and reset every
// neuron at or above the threshold.
//
// Potentials are stored densely, in the order the neurons came into being,
// with a hash map from neuron index to slot: the leak and fire passes are
// then plain loops over a float array. The firing order (slot order) is
// unspecified to callers, who treat it as a set.
#pragma once

#include <cstdint>

#include "common/types.hpp"

namespace orvela::spiking {

class LIFNetwork {
public:
    LIFNetwork(float decay_rate, float threshold) noexcept
        : decay_rate_(decay_rate), threshold_(threshold) {}

    IndexList forward(const IndexList& input_spikes);
    /// Forgets every neuron; reserved memory is kept.
    void reset() noexcept;

private:
    HashMap<Index, std::size_t> slots_;  ///< neuron index -> position below
    std::vector<float> potentials_;
    IndexList neurons_;                  ///< neuron index of each position
    float decay_rate_;
    float threshold_;
};

}  // namespace orvela::spiking
