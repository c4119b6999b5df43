// LIFNetwork: decay_rate, threshold, then every neuron in slot order (the
// order neurons came into being, which orders the neurons that fire in the
// leak pass): u64 count, count neuron indices, count potentials.
//
// Arrays: decay_rate, threshold (0-d float32); neurons (uint64) and
// potentials (float32), in slot order.
#include "checkpoint/slot_state.hpp"
#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

using spiking::LIFNetwork;

namespace {

constexpr Field kLayout[] = {
    field<float>("decay_rate", true),
    field<float>("threshold", true),
    field<std::uint64_t>("neurons"),
    field<float>("potentials"),
};

}  // namespace

template <>
std::span<const Field> StateCodec<LIFNetwork>::layout() {
    return kLayout;
}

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
    fill_slots(neurons, potentials, count, state.neurons_, state.potentials_, state.slots_, "neurons", "is stored twice");
    state.flags_.assign((count + 63) / 64, 0);
    return state;
}

template <>
NamedArrays StateCodec<LIFNetwork>::to_arrays(const LIFNetwork& state) {
    NamedArrays out = start_arrays(ClassTag::LIFNetwork);
    out.push_back(scalar_array("decay_rate", state.decay_rate_));
    out.push_back(scalar_array("threshold", state.threshold_));
    const std::size_t n = state.neurons_.size();
    out.push_back({"neurons", false, ArrayBuffer<std::uint64_t>(state.neurons_.begin(), state.neurons_.end())});
    out.push_back({"potentials", false, ArrayBuffer<float>(state.potentials_.begin(), state.potentials_.begin() + n)});
    return out;
}

template <>
LIFNetwork StateCodec<LIFNetwork>::from_arrays(const ArrayInput& in) {
    const auto neurons = in.array<std::uint64_t>("neurons");
    const auto potentials = in.array<float>("potentials");
    check_same_length(neurons.size(), "neurons", potentials.size(), "potentials");
    LIFNetwork state(in.scalar<float>("decay_rate"), in.scalar<float>("threshold"));
    const std::size_t count = neurons.size();
    fill_slots(SpanColumn(neurons), SpanColumn(potentials), count, state.neurons_, state.potentials_,
               state.slots_, "neurons", "is stored twice");
    state.flags_.assign((count + 63) / 64, 0);
    return state;
}

}  // namespace orvela::checkpoint
