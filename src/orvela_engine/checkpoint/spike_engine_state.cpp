// SpikeEngine: decay_rate; u64 row count and every row (row_codec.hpp); then
// the potentials in slot order (the order targets first received input, which
// breaks ties between equal potentials): u64 count, count neuron indices,
// count potentials.
#include "checkpoint/row_codec.hpp"
#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

using spiking::SpikeEngine;

// Mirrors write() field by field, so a change to one needs the same change in the other.
template <>
std::uint64_t StateCodec<SpikeEngine>::body_size(const SpikeEngine& state) {
    std::uint64_t bytes = 4 + 8;
    for (const WeightMap& row : state.weights_) bytes += row_bytes(row.size());
    // The potential count takes 8 bytes and each slot 12, an 8-byte index plus a 4-byte float: 3
    // slots add 44.
    return bytes + 8 + 12 * std::uint64_t{state.neurons_.size()};
}

template <>
void StateCodec<SpikeEngine>::write(const SpikeEngine& state, Writer& out) {
    out.put(state.decay_rate_);
    out.put(std::uint64_t{state.weights_.size()});
    for (const WeightMap& row : state.weights_) write_row(row, out);
    const std::size_t n = state.neurons_.size();
    out.put(std::uint64_t{n});
    // Both arrays are written with n from neurons_, so potentials_ must hold as many elements.
    out.array<std::uint64_t>(n).set_all(state.neurons_.data(), n);
    out.array<float>(n).set_all(state.potentials_.data(), n);
}

template <>
SpikeEngine StateCodec<SpikeEngine>::read(Reader& in) {
    SpikeEngine state(in.get<float>("decay_rate"));
    const auto rows = in.get<std::uint64_t>("the row count");
    // Checks the count from the input against the size of an empty row before resize() allocates
    // by it.
    in.require(rows, row_bytes(0), "the weight table");
    state.weights_.resize(static_cast<std::size_t>(rows));
    for (std::size_t r = 0; r < state.weights_.size(); ++r) read_row(in, state.weights_[r], "row", r);

    const auto n = in.get<std::uint64_t>("the potential count");
    const auto neurons = in.array<std::uint64_t>(n, "the neurons");
    const auto potentials = in.array<float>(n, "the potentials");
    const auto count = static_cast<std::size_t>(n);
    state.neurons_.resize(count);
    neurons.copy_to(state.neurons_.data(), count);
    state.potentials_.resize(count);
    potentials.copy_to(state.potentials_.data(), count);
    // The slot index is not stored but rebuilt from positions: neurons 7, 2 put 7 in slot 0 and 2
    // in slot 1.
    for (std::size_t slot = 0; slot < count; ++slot) {
        const Index neuron = state.neurons_[slot];
        // Looked up before the insert, since a neuron may own just one slot.
        if (state.slots_.find(neuron) != SlotIndex::npos) {
            in.fail("neuron " + std::to_string(neuron) + " has two potentials");
        }
        state.slots_.insert(neuron, slot, count);
    }
    return state;
}

}  // namespace orvela::checkpoint
