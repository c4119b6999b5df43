// Dense slots for sparse neuron indices.
//
// Layers that keep one value per neuron store the values densely, numbered in
// the order the neurons came into being, so whole-layer passes are plain
// loops over arrays. SlotIndex maps a neuron index to its slot: through a
// direct table for small indices (the common case: neuron ids are usually
// compact) and a hash map for the rest. The table never exceeds a small
// multiple of the number of slots (and a fixed floor), so memory still grows
// with the neurons stored, not with the largest index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/map_walk.hpp"
#include "common/types.hpp"

namespace orvela {

class SlotIndex {
public:
    static constexpr std::uint32_t absent = UINT32_MAX;

    /// The slot of index i from the direct table alone: `absent` when i is
    /// not stored or lies beyond the table (then ask find()).
    std::uint32_t direct(Index i) const noexcept {
        return i < direct_.size() ? direct_[static_cast<std::size_t>(i)] : absent;
    }

    /// Whether the direct table covers i.
    bool covers(Index i) const noexcept { return i < direct_.size(); }

    /// Address of the table entry of i, for prefetching (i must be covered).
    const std::uint32_t* entry(Index i) const noexcept { return &direct_[static_cast<std::size_t>(i)]; }

    /// The slot of index i, or `npos` when it has none.
    static constexpr std::size_t npos = SIZE_MAX;
    std::size_t find(Index i) const {
        if (i < direct_.size()) {
            const std::uint32_t slot = direct_[static_cast<std::size_t>(i)];
            return slot == absent ? npos : slot;
        }
        const auto it = hashed_.find(i);
        return it == hashed_.end() ? npos : it->second;
    }

    /// Records index i (not stored yet) at `slot`. `expected_slots` (at
    /// least slot + 1) sizes the direct table's bound. On failure nothing
    /// is recorded.
    void insert(Index i, std::size_t slot, std::size_t expected_slots) {
        const std::size_t limit = std::max(direct_floor, direct_per_slot * expected_slots);
        if (i >= direct_.size() && i < limit && slot < absent) grow_direct(i);
        if (i < direct_.size() && slot < absent) {
            direct_[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(slot);
        } else {
            hashed_.emplace(i, slot);
        }
    }

    /// Forgets every index; reserved memory is kept.
    void clear() noexcept {
        std::fill(direct_.begin(), direct_.end(), absent);
        hashed_.clear();
    }

private:
    /// The direct table may hold this many entries per slot, and at least
    /// `direct_floor` entries.
    static constexpr std::size_t direct_per_slot = 8;
    static constexpr std::size_t direct_floor = std::size_t{1} << 16;

    /// Grows the direct table to cover index i, moving hashed indices in.
    void grow_direct(Index i) {
        const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(i) + 1, 2 * direct_.size());
        direct_.resize(size, absent);
        update_entries(hashed_, [this, size](Index neuron, std::size_t slot) {
            if (neuron >= size || slot >= absent) return false;
            direct_[static_cast<std::size_t>(neuron)] = static_cast<std::uint32_t>(slot);
            return true;
        });
    }

    std::vector<std::uint32_t> direct_;   ///< index -> slot, for small indices
    HashMap<Index, std::size_t> hashed_;  ///< index -> slot, for the others
};

}  // namespace orvela
