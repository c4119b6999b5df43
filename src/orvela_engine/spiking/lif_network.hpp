// LIFNetwork: a lazily grown layer of leaky integrate-and-fire neurons.
//
// A neuron exists from its first input spike. Each forward() is one step:
// leak every potential, add one unit per input spike, fire and reset every
// neuron at or above the threshold.
//
// Potentials are stored densely, in the order the neurons came into being,
// so the leak and fire passes are plain loops over a float array. A neuron's
// slot is found through a direct table for small indices (the common case:
// neuron ids are usually compact) and a hash map for the rest; the table
// never exceeds a small multiple of the number of neurons, so memory still
// grows with the neurons stored, not with the largest index. The firing
// order (slot order) is unspecified to callers, who treat it as a set.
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
    static constexpr std::uint32_t absent = UINT32_MAX;

    /// The slot of neuron i, created with potential 0.0 when it is new.
    std::size_t slot_of(Index i, std::size_t expected_neurons);
    /// Grows the direct table to cover index i, moving hashed neurons in.
    void grow_direct(Index i);

    std::vector<std::uint32_t> direct_;     ///< neuron index -> slot, for small indices
    HashMap<Index, std::size_t> hashed_;    ///< neuron index -> slot, for the others
    std::vector<float> potentials_;         ///< by slot
    IndexList neurons_;                     ///< neuron index of each slot
    float decay_rate_;
    float threshold_;
};

}  // namespace orvela::spiking
