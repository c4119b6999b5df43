// LIFNetwork: a lazily grown layer of leaky integrate-and-fire neurons.
//
// A neuron exists from its first input spike. Each forward() is one step:
// leak every potential, add one unit per input spike, fire and reset every
// neuron at or above the threshold.
//
// Potentials are stored densely, in the order the neurons came into being,
// and found through a SlotIndex, so memory grows with the neurons stored,
// not with the largest index.
//
// A step makes one vector pass over the stored potentials: spikes are first
// only counted per neuron, then the pass leaks every potential and fires the
// neurons that received nothing, and last the spiked neurons (a short list)
// are integrated and tested. The firing order is unspecified to callers, who
// treat it as a set.
#pragma once

#include <cstdint>

#include "common/picked.hpp"
#include "common/slot_index.hpp"
#include "common/types.hpp"

namespace orvela::spiking {

class LIFNetwork {
public:
    LIFNetwork(float decay_rate, float threshold) noexcept
        : decay_rate_(decay_rate), threshold_(threshold) {}

    /// One step; the indices of the neurons that fired.
    IndexList forward(const IndexList& input_spikes);
    /// The same step, also telling for each fired neuron a position of
    /// `input_spikes` that names it (when it received a spike in this step).
    PickedIndices forward_picked(const IndexList& input_spikes);
    /// Forgets every neuron; reserved memory is kept.
    void reset() noexcept;

private:
    /// Counts the spikes per neuron, listing each spiked slot once.
    void count_spikes(const IndexList& input_spikes);
    /// Leaks the first `stored` slots and fires those that received no spike.
    void leak_and_fire(std::size_t stored, PickedIndices& out);
    /// Integrates the spiked slots (leaked already, or new) and fires them.
    void integrate_and_fire(PickedIndices& out);
    /// The slot of neuron i when the direct table has none: found, or new
    /// with potential 0.0.
    std::size_t find_or_add(Index i, std::size_t expected_neurons);

    SlotIndex slots_;                       ///< neuron index -> slot
    std::vector<float> potentials_;         ///< by slot
    IndexList neurons_;                     ///< neuron index of each slot
    /// Spikes received by a slot in the current step (zero between steps),
    /// and the input position of the last one.
    struct Spikes {
        std::uint32_t count;
        std::uint32_t at;
    };
    std::vector<Spikes> spikes_;            ///< by slot
    std::vector<std::uint32_t> spiked_;     ///< slots with a nonzero count, first spike first
    float decay_rate_;
    float threshold_;
};

}  // namespace orvela::spiking
