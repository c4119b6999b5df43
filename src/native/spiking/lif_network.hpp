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
// A step makes one vector pass over the stored potentials. The spikes are
// first resolved to slots and flagged in a bitmap (one bit per neuron, small
// enough to stay in the nearest cache); the pass then leaks every potential
// and fires the unflagged neurons that reach the threshold, and last the
// spiked neurons are integrated, in input order, and tested. Only the
// potentials and the slot table are touched at random, which keeps a step's
// scattered accesses within a few bytes per neuron. The firing order is
// unspecified to callers, who treat it as a set.
#pragma once

#include <cstdint>

#include "common/picked.hpp"
#include "common/slot_index.hpp"
#include "common/state_access.hpp"
#include "common/types.hpp"

namespace orvela::spiking {

class LIFNetwork {
    friend struct checkpoint::StateCodec<LIFNetwork>;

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
    /// Resolves every spike to its slot (creating new neurons) and flags it.
    void find_spiked(const IndexList& input_spikes);
    /// Leaks the first `stored` slots and fires those that received no spike.
    void leak_and_fire(std::size_t stored, PickedIndices& out);
    /// Integrates the spiked slots (leaked already, or new) and fires them.
    void integrate_and_fire(const IndexList& input_spikes, PickedIndices& out);
    /// The slot of neuron i when the direct table has none: found, or new
    /// with potential 0.0.
    std::size_t find_or_add(Index i, std::size_t expected_neurons);
    /// Clears the flags and the spike list (after a failure, or a step).
    void drop_spikes() noexcept;

    bool flagged(std::size_t slot) const noexcept { return (flags_[slot / 64] >> (slot % 64)) & 1; }

    /// One input spike resolved: its neuron's slot and its input position.
    struct Spike {
        std::size_t slot;
        std::size_t at;
    };

    SlotIndex slots_;                    ///< neuron index -> slot
    std::vector<float> potentials_;      ///< by slot
    IndexList neurons_;                  ///< neuron index of each slot
    std::vector<std::uint64_t> flags_;   ///< by slot: spiked in this step; all clear between steps
    std::vector<Spike> spiked_;          ///< this step's spikes, in input order
    float decay_rate_;
    float threshold_;
};

}  // namespace orvela::spiking
