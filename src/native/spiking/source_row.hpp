// SourceRow: the synapses leaving one SpikeEngine source, as parallel arrays.
//
// Propagation adds every weight of an active row to its target's potential,
// so each synapse keeps, beside its weight, the slot of its target's
// potential. The slots are resolved once, on the row's first visit after the
// potentials were created or reset (`epoch` names that generation), and
// propagation is then a straight walk over (slot, weight) pairs with no
// look-up. Targets sit in their own array, read only when learning edits the
// row. Within a row, order is free: targets are distinct, and per-target sums
// depend only on the order of the active sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace orvela::spiking {

struct SourceRow {
    /// A synapse as propagation reads it.
    struct Synapse {
        std::uint32_t slot;  ///< its target's potential slot, valid while `epoch` is current
        float weight;
    };

    IndexList targets;               ///< distinct target indices
    std::vector<Synapse> synapses;   ///< same positions as `targets`
    std::uint64_t epoch = 0;         ///< potential generation of the slots; 0 = unresolved

    std::size_t entry_count() const noexcept { return targets.size(); }

    /// Calls f(target, weight) on every synapse, in row order.
    template <class F>
    void for_each_entry(F&& f) const {
        for (std::size_t i = 0; i < targets.size(); ++i) f(targets[i], synapses[i].weight);
    }
};

using SourceRows = std::vector<SourceRow>;

}  // namespace orvela::spiking
