// LIFNetwork: decay_rate, threshold, then every neuron in slot order (the
// order neurons came into being, which orders the neurons that fire in the
// leak pass): u64 count, count neuron indices, count potentials.
#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

using spiking::LIFNetwork;

template <>
std::uint64_t StateCodec<LIFNetwork>::body_size(const LIFNetwork& state) {
    return 4 + 4 + 8 + 12 * std::uint64_t{state.neurons_.size()};
}

template <>
void StateCodec<LIFNetwork>::write(const LIFNetwork& state, Writer& out) {
    // Between steps no spike is flagged; the flags and spike list hold nothing.
    out.put(state.decay_rate_);
    out.put(state.threshold_);
    const std::size_t n = state.neurons_.size();
    out.put(std::uint64_t{n});
    out.array<std::uint64_t>(n).set_all(state.neurons_.data(), n);
    out.array<float>(n).set_all(state.potentials_.data(), n);
}

template <>
LIFNetwork StateCodec<LIFNetwork>::read(Reader& in) {
    const auto decay_rate = in.get<float>("decay_rate");
    const auto threshold = in.get<float>("threshold");
    const auto n = in.get<std::uint64_t>("the neuron count");
    const auto neurons = in.array<std::uint64_t>(n, "the neurons");
    const auto potentials = in.array<float>(n, "the potentials");

    LIFNetwork state(decay_rate, threshold);
    const auto count = static_cast<std::size_t>(n);
    state.neurons_.resize(count);
    neurons.copy_to(state.neurons_.data(), count);
    state.potentials_.resize(count);
    potentials.copy_to(state.potentials_.data(), count);
    state.flags_.assign((count + 63) / 64, 0);
    for (std::size_t slot = 0; slot < count; ++slot) {
        const Index neuron = state.neurons_[slot];
        if (state.slots_.find(neuron) != SlotIndex::npos) {
            in.fail("neuron " + std::to_string(neuron) + " is stored twice");
        }
        state.slots_.insert(neuron, slot, count);
    }
    return state;
}

}  // namespace orvela::checkpoint
