// LIFNetwork: a lazily grown layer of leaky integrate-and-fire neurons.
//
// A neuron exists from its first input spike. Each forward() is one step:
// leak every potential, add one unit per input spike, fire and reset every
// neuron at or above the threshold. The firing order is the map's iteration
// order (unspecified); callers treat it as a set.
#pragma once

#include "common/types.hpp"

namespace orvela::spiking {

class LIFNetwork {
public:
    LIFNetwork(float decay_rate, float threshold) noexcept
        : decay_rate_(decay_rate), threshold_(threshold) {}

    IndexList forward(const IndexList& input_spikes);
    void reset() noexcept { potentials_.clear(); }

private:
    WeightMap potentials_;
    float decay_rate_;
    float threshold_;
};

}  // namespace orvela::spiking
