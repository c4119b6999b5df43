// Neurons held in slots (LIFNetwork, SpikeEngine): the rule and the build
// shared by the record reader and the array import.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "checkpoint/state_arrays.hpp"
#include "common/slot_index.hpp"
#include "common/types.hpp"

namespace orvela::checkpoint {

/// Fills the empty slot arrays `ids`, `values` and `slots` with `count`
/// neurons in slot order. A neuron given twice breaks the rule: "neuron
/// <n> <twice>", concerning the array `field`.
template <class Neurons, class Values>
void fill_slots(const Neurons& neurons, const Values& values, std::size_t count, IndexList& ids,
                std::vector<float>& potentials, SlotIndex& slots, const char* field, const char* twice) {
    ids.resize(count);
    neurons.copy_to(ids.data(), count);
    potentials.resize(count);
    values.copy_to(potentials.data(), count);
    for (std::size_t slot = 0; slot < count; ++slot) {
        const Index neuron = ids[slot];
        if (slots.find(neuron) != SlotIndex::npos) {
            throw StateRuleError{field, "neuron " + std::to_string(neuron) + " " + twice};
        }
        slots.insert(neuron, slot, count);
    }
}

}  // namespace orvela::checkpoint
