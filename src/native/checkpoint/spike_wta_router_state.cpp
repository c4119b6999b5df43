// SpikeWTARouter: u64 num_experts, u64 top_k; u64 threshold count and the
// thresholds; u64 line count and every input line (row_codec.hpp layout,
// experts ascending; the reader takes any order).
//
// Arrays: num_experts, top_k (0-d uint64); thresholds (float32); the lines
// as CSR: indptr (uint64, lines + 1), indices (uint64 experts, ascending
// within a line), data (float32 weights).
#include <cstddef>
#include <limits>

#include "checkpoint/row_codec.hpp"
#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

using routing::RouterLine;
using routing::SpikeWTARouter;

namespace {

// Saves and restores a router: two scalar parameters, the thresholds, and for each input line its
// weights by expert. Output sorts each line by expert, so equal contents give equal output
// whatever order a line holds them in. Both ways in begin with empty_router, set num_experts_ and
// the thresholds directly, then size the lines and fill them through the router's own insert.
// Lines must be empty when filling starts, because fill_line detects a repeated expert by
// comparing counts.
constexpr Field kLayout[] = {
    field<std::uint64_t>("num_experts", true),
    field<std::uint64_t>("top_k", true),
    field<float>("thresholds"),
    field<std::uint64_t>("indptr"),
    field<std::uint64_t>("indices"),
    field<float>("data"),
};

/// The line's (expert, weight) pairs, experts ascending.
void sorted_line(const RouterLine& line, std::vector<std::pair<Index, float>>& out) {
    // Callers pass the same vector for line after line; clearing drops the previous line's pairs
    // but keeps the capacity.
    out.clear();
    line.for_each_entry([&out](Index expert, float w) { out.emplace_back(expert, w); });
    // A line holds one weight per expert, so comparing experts alone leaves no ties.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

/// A router built empty, with the parameters of a state: nothing is sized
/// by a field the data has not proven. num_experts has the constructor's
/// own bound (the thresholds of that many experts must be addressable).
static SpikeWTARouter empty_router(Index num_experts, Index top_k) {
    // Written as a division because num_experts * sizeof(float) could wrap and pass. With a 64-bit
    // ptrdiff_t and 4-byte floats the largest value accepted is 2^61 - 1.
    if (num_experts > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(float)) {
        throw StateRuleError{"num_experts", "num_experts " + std::to_string(num_experts) + " is out of range"};
    }
    // Only top_k goes to the constructor. The caller must set num_experts_ afterwards and then
    // give the thresholds and lines their sizes from the data.
    return SpikeWTARouter(0, 0, top_k);
}

template <>
std::span<const Field> StateCodec<SpikeWTARouter>::layout() {
    return kLayout;
}

template <>
std::uint64_t StateCodec<SpikeWTARouter>::body_size(const SpikeWTARouter& state) {
    // The two parameters and the threshold count take 24 bytes, each threshold 4, the line count
    // 8: two thresholds and no lines make 40.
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
    // Shared by all lines, so its storage grows to the longest line and is then reused.
    std::vector<std::pair<Index, float>> sorted;
    for (const RouterLine& line : state.weights_) {
        const std::size_t count = line.entry_count();
        // The count field is a u32, so a longer line is refused here and not cut by the cast
        // below.
        if (count > std::numeric_limits<std::uint32_t>::max()) {
            throw KernelError("a weight row is too large for the checkpoint format");
        }
        out.put(static_cast<std::uint32_t>(count));
        // Both columns are set aside before either is filled: the experts of the line stand
        // together, followed by its weights, and the pairs are split between them.
        const auto experts = out.array<std::uint64_t>(count);
        const auto weights = out.array<float>(count);
        sorted_line(line, sorted);
        // Indexes `sorted` by the count already written, so entry_count() must equal the number of
        // entries for_each_entry visits.
        for (std::size_t i = 0; i < count; ++i) {
            experts.set(i, sorted[i].first);
            weights.set(i, sorted[i].second);
        }
    }
}

/// Fills the empty `line` of `state` with `count` weights from position
/// `first` of the columns; experts must be distinct.
template <class Experts, class Weights>
static void fill_line(const SpikeWTARouter& state, RouterLine& line, const Experts& experts, const Weights& weights,
                      std::size_t first, std::size_t count, std::size_t line_index,
                      void (SpikeWTARouter::*insert)(RouterLine&, Index, float) const) {
    // insert arrives as a member pointer named by the codec's methods, so this free function needs
    // no access of its own to that member. It is const and changes the line it is handed, not the
    // router.
    for (std::size_t k = 0; k < count; ++k) (state.*insert)(line, experts[first + k], weights[first + k]);
    // insert() keeps one weight per expert, so a repeated expert shows as a
    // line holding fewer weights than listed.
    if (line.entry_count() != count) {
        throw StateRuleError{"indices", "input line " + std::to_string(line_index) + " holds an expert twice"};
    }
}

template <>
SpikeWTARouter StateCodec<SpikeWTARouter>::read(Reader& in) {
    const auto num_experts = in.get<std::uint64_t>("num_experts");
    const auto top_k = in.get<std::uint64_t>("top_k");
    SpikeWTARouter state = empty_router(num_experts, top_k);
    // empty_router gave the constructor 0, so the real value is put in here, ahead of any insert,
    // which is called on this same state.
    state.num_experts_ = num_experts;

    const auto n = in.get<std::uint64_t>("the threshold count");
    const auto thresholds = in.array<float>(n, "the thresholds");
    state.thresholds_.resize(static_cast<std::size_t>(n));
    thresholds.copy_to(state.thresholds_.data(), static_cast<std::size_t>(n));

    const auto lines = in.get<std::uint64_t>("the input line count");
    // A line without weights still stores its count, so row_bytes(0) per line is the minimum
    // tested before the line table is sized.
    in.require(lines, row_bytes(0), "the input lines");
    // Creates the lines empty, as fill_line needs them.
    state.weights_.resize(static_cast<std::size_t>(lines));
    for (std::size_t i = 0; i < state.weights_.size(); ++i) {
        const auto count = in.get<std::uint32_t>("a line's entry count");
        // Each weight costs 12 bytes, 8 for the expert and 4 for the value, so this one test
        // covers both columns that follow.
        in.require(count, 12, "an input line");
        const auto experts = in.array<std::uint64_t>(count, "a line's experts");
        const auto weights = in.array<float>(count, "a line's weights");
        fill_line(state, state.weights_[i], experts, weights, 0, count, i, &SpikeWTARouter::insert);
    }
    return state;
}

template <>
NamedArrays StateCodec<SpikeWTARouter>::to_arrays(const SpikeWTARouter& state) {
    NamedArrays out = start_arrays(ClassTag::SpikeWTARouter);
    // Naming the type fixes the element type at uint64, as the layout declares, rather than
    // deducing it from the member.
    out.push_back(scalar_array<std::uint64_t>("num_experts", state.num_experts_));
    out.push_back(scalar_array<std::uint64_t>("top_k", state.top_k_));
    out.push_back({"thresholds", false, ArrayBuffer<float>(state.thresholds_.begin(), state.thresholds_.end())});
    const std::size_t lines = state.weights_.size();
    ArrayBuffer<std::uint64_t> indptr(lines + 1);
    std::size_t total = 0;
    indptr[0] = 0;
    // Each line's end is the next one's start: lines of 3, 0 and 2 weights give 0, 3, 3, 5, the
    // empty line showing as two equal offsets.
    for (std::size_t i = 0; i < lines; ++i) indptr[i + 1] = total += state.weights_[i].entry_count();
    ArrayBuffer<std::uint64_t> indices(total);
    ArrayBuffer<float> data(total);
    std::vector<std::pair<Index, float>> sorted;
    // Runs on across lines without a reset. As the lines are visited in the order used for indptr,
    // it equals indptr[i] when line i begins.
    std::size_t at = 0;
    for (const RouterLine& line : state.weights_) {
        sorted_line(line, sorted);
        for (const auto& [expert, w] : sorted) {
            indices[at] = expert;
            // The step belongs to the second store, so expert and weight land at the same
            // position.
            data[at++] = w;
        }
    }
    out.push_back({"indptr", false, std::move(indptr)});
    out.push_back({"indices", false, std::move(indices)});
    out.push_back({"data", false, std::move(data)});
    return out;
}

template <>
SpikeWTARouter StateCodec<SpikeWTARouter>::from_arrays(const ArrayInput& in) {
    const auto thresholds = in.array<float>("thresholds");
    const auto indptr = in.array<std::uint64_t>("indptr");
    const auto indices = in.array<std::uint64_t>("indices");
    const auto data = in.array<float>("data");
    check_same_length(indices.size(), "indices", data.size(), "data");
    // Has to pass before the offsets are used: it rules out an empty indptr, for which size() - 1
    // below would wrap, and offsets that decrease or do not end at the length of indices.
    check_indptr(indptr, indices.size(), "indptr", "indices");
    const auto num_experts = in.scalar<std::uint64_t>("num_experts");
    SpikeWTARouter state = empty_router(num_experts, in.scalar<std::uint64_t>("top_k"));
    state.num_experts_ = num_experts;
    state.thresholds_.assign(thresholds.begin(), thresholds.end());
    state.weights_.resize(indptr.size() - 1);
    const SpanColumn experts(indices);
    const SpanColumn weights(data);
    for (std::size_t i = 0; i < state.weights_.size(); ++i) {
        const auto first = static_cast<std::size_t>(indptr[i]);
        // All lines share the two columns, so each is given its start and length: offsets 3 and 5
        // make a line of two weights taken from positions 3 and 4.
        fill_line(state, state.weights_[i], experts, weights, first, static_cast<std::size_t>(indptr[i + 1]) - first,
                  i, &SpikeWTARouter::insert);
    }
    return state;
}

}  // namespace orvela::checkpoint
