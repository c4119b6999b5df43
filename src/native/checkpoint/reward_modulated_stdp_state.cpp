// RewardModulatedSTDP: u64 input_dim, trace_decay, then every row p <
// input_dim: u32 size, u32 live (the leading entries with a live trace),
// size post indices, size weights (-1.0: no weight yet, only on a live
// entry), live traces. Rows keep their order, live entries first.
#include <limits>

#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

using synapses::RewardModulatedSTDP;

namespace {

// The row layout of RewardModulatedSTDP: columns weight and trace, mark 0
// counting the live entries.
constexpr std::size_t kWeight = 0;
constexpr std::size_t kTrace = 1;
constexpr std::size_t kLive = 0;
constexpr float kNoWeight = -1.0f;

constexpr std::uint64_t row_header_bytes = 8;

}  // namespace

template <>
std::uint64_t StateCodec<RewardModulatedSTDP>::body_size(const RewardModulatedSTDP& state) {
    std::uint64_t bytes = 8 + 4;
    for (const auto& row : state.rows_) bytes += row_header_bytes + 12 * std::uint64_t{row.size()} + 4 * row.mark(kLive);
    return bytes;
}

template <>
void StateCodec<RewardModulatedSTDP>::write(const RewardModulatedSTDP& state, Writer& out) {
    out.put(std::uint64_t{state.rows_.size()});
    out.put(state.trace_decay_);
    for (const auto& row : state.rows_) {
        const std::uint32_t size = row.size();
        const std::uint32_t live = row.mark(kLive);
        out.put(size);
        out.put(live);
        out.array<std::uint64_t>(size).set_all(row.ids(), size);
        out.array<float>(size).set_all(row.template column<kWeight>(), size);
        out.array<float>(live).set_all(row.template column<kTrace>(), live);
    }
}

template <>
RewardModulatedSTDP StateCodec<RewardModulatedSTDP>::read(Reader& in) {
    const auto input_dim = in.get<std::uint64_t>("input_dim");
    const auto trace_decay = in.get<float>("trace_decay");
    // The constructor's bound, then one row header per row in the data.
    if (input_dim > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(WeightMap)) {
        in.fail("input_dim " + std::to_string(input_dim) + " is out of range");
    }
    in.require(input_dim, row_header_bytes, "the rows");
    RewardModulatedSTDP state(input_dim, trace_decay);
    for (std::size_t p = 0; p < state.rows_.size(); ++p) {
        auto& row = state.rows_[p];
        const auto size = in.get<std::uint32_t>("a row's size");
        const auto live = in.get<std::uint32_t>("a row's live trace count");
        if (live > size) in.fail("row " + std::to_string(p) + " has more live traces than entries");
        if (size > std::decay_t<decltype(row)>::kMaxCapacity) {
            in.fail("row " + std::to_string(p) + " of " + std::to_string(size) + " entries is too large");
        }
        in.require(size, 12, "a row");
        const auto posts = in.array<std::uint64_t>(size, "a row's post indices");
        const auto weights = in.array<float>(size, "a row's weights");
        const auto traces = in.array<float>(live, "a row's traces");
        for (std::uint32_t i = 0; i < size; ++i) {
            const Index post = posts[i];
            const float w = weights[i];
            // Stored weights lie in [0, 5] or are NaN; "no weight" exists only
            // beside a live trace, and live traces are at least 0.01 or NaN.
            const bool no_weight = w == kNoWeight && i < live;
            if (!no_weight && (w < 0.0f || w > 5.0f)) {
                in.fail("weight " + std::to_string(w) + " of synapse " + std::to_string(p) + " -> " +
                        std::to_string(post) + " is out of range");
            }
            const float t = i < live ? traces[i] : 0.0f;
            if (i < live && t < 0.01f) {
                in.fail("trace " + std::to_string(t) + " of synapse " + std::to_string(p) + " -> " +
                        std::to_string(post) + " is below the pruning bound");
            }
            if (row.find(post, state.post_hash_) != std::decay_t<decltype(row)>::npos) {
                in.fail("synapse " + std::to_string(p) + " -> " + std::to_string(post) + " is stored twice");
            }
            row.append(post, {w, t}, state.post_hash_);
        }
        if (size != 0) row.set_mark(kLive, live);
        if (live != 0) state.active_.push_back(p);
    }
    return state;
}

}  // namespace orvela::checkpoint
