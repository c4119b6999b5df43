// SpikeEngine: decay_rate; u64 row count and every row (the layout of
// row_codec.hpp, the row's own order); then
// the potentials in slot order (the order targets first received input, which
// breaks ties between equal potentials): u64 count, count neuron indices,
// count potentials.
#include "checkpoint/row_codec.hpp"
#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

using spiking::SourceRow;
using spiking::SpikeEngine;

namespace {

void write_source_row(const SourceRow& row, Writer& out) {
    if (row.targets.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw KernelError("a weight row is too large for the checkpoint format");
    }
    const auto count = static_cast<std::uint32_t>(row.targets.size());
    out.put(count);
    const auto ids = out.array<std::uint64_t>(count);
    const auto weights = out.array<float>(count);
    ids.set_all(row.targets.data(), count);
    for (std::uint32_t i = 0; i < count; ++i) weights.set(i, row.synapses[i].weight);
}

/// Reads one row into the empty `row`; `seen` is scratch for the duplicate check.
void read_source_row(Reader& in, SourceRow& row, HashSet<Index>& seen, std::uint64_t row_index) {
    const auto count = in.get<std::uint32_t>("a row's entry count");
    in.require(count, 12, "a row");
    const auto ids = in.array<std::uint64_t>(count, "a row's targets");
    const auto weights = in.array<float>(count, "a row's weights");
    row.targets.resize(count);
    ids.copy_to(row.targets.data(), count);
    row.synapses.resize(count);
    seen.clear();
    seen.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!seen.insert(row.targets[i]).second) {
            in.fail("row " + std::to_string(row_index) + " holds target " + std::to_string(row.targets[i]) +
                    " twice");
        }
        row.synapses[i] = {0, weights[i]};
    }
}

}  // namespace

template <>
std::uint64_t StateCodec<SpikeEngine>::body_size(const SpikeEngine& state) {
    std::uint64_t bytes = 4 + 8;
    for (const SourceRow& row : state.rows_) bytes += row_bytes(row.targets.size());
    return bytes + 8 + 12 * std::uint64_t{state.neurons_.size()};
}

template <>
void StateCodec<SpikeEngine>::write(const SpikeEngine& state, Writer& out) {
    out.put(state.decay_rate_);
    out.put(std::uint64_t{state.rows_.size()});
    for (const SourceRow& row : state.rows_) write_source_row(row, out);
    const std::size_t n = state.neurons_.size();
    out.put(std::uint64_t{n});
    out.array<std::uint64_t>(n).set_all(state.neurons_.data(), n);
    out.array<float>(n).set_all(state.potentials_.data(), n);
}

template <>
SpikeEngine StateCodec<SpikeEngine>::read(Reader& in) {
    SpikeEngine state(in.get<float>("decay_rate"));
    const auto rows = in.get<std::uint64_t>("the row count");
    in.require(rows, row_bytes(0), "the weight table");
    state.rows_.resize(static_cast<std::size_t>(rows));
    HashSet<Index> seen;
    for (std::size_t r = 0; r < state.rows_.size(); ++r) read_source_row(in, state.rows_[r], seen, r);

    const auto n = in.get<std::uint64_t>("the potential count");
    const auto neurons = in.array<std::uint64_t>(n, "the neurons");
    const auto potentials = in.array<float>(n, "the potentials");
    const auto count = static_cast<std::size_t>(n);
    state.neurons_.resize(count);
    neurons.copy_to(state.neurons_.data(), count);
    state.potentials_.resize(count);
    potentials.copy_to(state.potentials_.data(), count);
    for (std::size_t slot = 0; slot < count; ++slot) {
        const Index neuron = state.neurons_[slot];
        if (state.slots_.find(neuron) != SlotIndex::npos) {
            in.fail("neuron " + std::to_string(neuron) + " has two potentials");
        }
        state.slots_.insert(neuron, slot, count);
    }
    return state;
}

}  // namespace orvela::checkpoint
