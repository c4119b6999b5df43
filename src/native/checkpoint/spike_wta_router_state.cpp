// SpikeWTARouter: u64 num_experts, u64 top_k; u64 threshold count and the
// thresholds; u64 line count and every input line (row_codec.hpp layout:
// dense experts ascending, then the others).
#include <cstddef>
#include <limits>

#include "checkpoint/row_codec.hpp"
#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

using routing::RouterLine;
using routing::SpikeWTARouter;

template <>
std::uint64_t StateCodec<SpikeWTARouter>::body_size(const SpikeWTARouter& state) {
    std::uint64_t bytes = 8 + 8 + 8 + 4 * std::uint64_t{state.thresholds_.size()} + 8;
    for (const RouterLine& line : state.weights_) bytes += row_bytes(line.entry_count());
    return bytes;
}

template <>
void StateCodec<SpikeWTARouter>::write(const SpikeWTARouter& state, Writer& out) {
    out.put(std::uint64_t{state.num_experts_});
    out.put(std::uint64_t{state.top_k_});
    const std::size_t n = state.thresholds_.size();
    out.put(std::uint64_t{n});
    out.array<float>(n).set_all(state.thresholds_.data(), n);
    out.put(std::uint64_t{state.weights_.size()});
    for (const RouterLine& line : state.weights_) {
        const std::size_t count = line.entry_count();
        if (count > std::numeric_limits<std::uint32_t>::max()) {
            throw KernelError("a weight row is too large for the checkpoint format");
        }
        out.put(static_cast<std::uint32_t>(count));
        const auto experts = out.array<std::uint64_t>(count);
        const auto weights = out.array<float>(count);
        std::size_t i = 0;
        line.for_each_entry([&](Index expert, float w) {
            experts.set(i, expert);
            weights.set(i, w);
            ++i;
        });
    }
}

template <>
SpikeWTARouter StateCodec<SpikeWTARouter>::read(Reader& in) {
    const auto num_experts = in.get<std::uint64_t>("num_experts");
    const auto top_k = in.get<std::uint64_t>("top_k");
    // The constructor's own bound: the thresholds of num_experts experts
    // must be addressable.
    if (num_experts > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(float)) {
        in.fail("num_experts " + std::to_string(num_experts) + " is out of range");
    }
    // Built empty: nothing is sized by a field the data has not proven.
    SpikeWTARouter state(0, 0, top_k);
    state.num_experts_ = num_experts;

    const auto n = in.get<std::uint64_t>("the threshold count");
    const auto thresholds = in.array<float>(n, "the thresholds");
    state.thresholds_.resize(static_cast<std::size_t>(n));
    thresholds.copy_to(state.thresholds_.data(), static_cast<std::size_t>(n));

    const auto lines = in.get<std::uint64_t>("the input line count");
    in.require(lines, row_bytes(0), "the input lines");
    state.weights_.resize(static_cast<std::size_t>(lines));
    for (std::size_t i = 0; i < state.weights_.size(); ++i) {
        RouterLine& line = state.weights_[i];
        const auto count = in.get<std::uint32_t>("a line's entry count");
        in.require(count, 12, "an input line");
        const auto experts = in.array<std::uint64_t>(count, "a line's experts");
        const auto weights = in.array<float>(count, "a line's weights");
        for (std::uint32_t k = 0; k < count; ++k) state.insert(line, experts[k], weights[k]);
        // insert() keeps one weight per expert, so a repeated expert shows as a
        // line holding fewer weights than listed.
        if (line.entry_count() != count) in.fail("input line " + std::to_string(i) + " holds an expert twice");
    }
    return state;
}

}  // namespace orvela::checkpoint
