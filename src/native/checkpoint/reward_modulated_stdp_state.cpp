// RewardModulatedSTDP: u64 input_dim, trace_decay, then every row p <
// input_dim: u32 size, u32 live (the leading entries with a live trace),
// size post indices, size weights (-1.0: no weight yet, only on a live
// entry), live traces. Live entries come first; each part is written with
// posts ascending, and the reader takes any order within a part.
//
// Arrays: trace_decay (0-d float32); the two tables of the class as CSR,
// rows ascending, posts ascending within a row: weight_indptr (uint64,
// input_dim + 1), weight_indices (uint64), weight_data (float32) for the
// weights; trace_indptr, trace_indices, trace_data for the live traces.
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
// Lies outside the [0, 5] range of stored weights, so it cannot be confused with one, and -1.0 is
// exact in binary, so comparing with == is reliable.
constexpr float kNoWeight = -1.0f;

// The two u32 fields in front of a row's columns, its size and its live count.
constexpr std::uint64_t row_header_bytes = 8;

// Names and order match what to_arrays pushes, and from_arrays looks the arrays up by these names;
// a renamed field has to change in all three places.
constexpr Field kLayout[] = {
    field<float>("trace_decay", true),
    field<std::uint64_t>("weight_indptr"),
    field<std::uint64_t>("weight_indices"),
    field<float>("weight_data"),
    field<std::uint64_t>("trace_indptr"),
    field<std::uint64_t>("trace_indices"),
    field<float>("trace_data"),
};

std::string synapse_name(std::size_t p, Index post) { return std::to_string(p) + " -> " + std::to_string(post); }

/// The constructor's bound on input_dim.
void check_input_dim(std::uint64_t input_dim, const char* field) {
    // Both readers call this before they construct the state, so an oversized count is reported
    // against a named field.
    if (input_dim > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(WeightMap)) {
        throw StateRuleError{field, "input_dim " + std::to_string(input_dim) + " is out of range"};
    }
}

/// Stored weights lie in [0, 5] or are NaN.
void check_weight(float w, std::size_t p, Index post, const char* field) {
    // Both comparisons are false for NaN, which is how NaN gets through. kNoWeight is below 0 and
    // fails here, so a caller that permits it must test for it first.
    if (w < 0.0f || w > 5.0f) {
        throw StateRuleError{field, "weight " + float_text(w) + " of synapse " + synapse_name(p, post) +
                                        " is out of range"};
    }
}

/// Live traces are at least 0.01 or NaN.
void check_trace(float t, std::size_t p, Index post, const char* field) {
    // NaN compares false and passes, as does exactly 0.01f. The 0.0 given to entries without a
    // live trace would fail, so only live entries may be checked.
    if (t < 0.01f) {
        throw StateRuleError{field, "trace " + float_text(t) + " of synapse " + synapse_name(p, post) +
                                        " is below the pruning bound"};
    }
}

// Takes the size as 64 bits so that from_arrays can pass the sum of two slice lengths before
// anything is narrowed to 32 bits.
template <class Row>
void check_row_size(std::uint64_t size, std::size_t p, const char* field) {
    if (size > Row::kMaxCapacity) {
        throw StateRuleError{field, "row " + std::to_string(p) + " of " + std::to_string(size) + " entries is too large"};
    }
}

template <class Row>
[[noreturn]] void stored_twice(std::size_t p, Index post, const char* field) {
    throw StateRuleError{field, "synapse " + synapse_name(p, post) + " is stored twice"};
}

/// Writes positions [from, to) of `row` with posts ascending through `put`.
template <class Row, class Put>
void sorted_part(const Row& row, std::uint32_t from, std::uint32_t to,
                 std::vector<std::pair<std::uint64_t, std::uint32_t>>& scratch, Put&& put) {
    // The sorted pairs hold a post and its offset from `from`, not its position in the row. With
    // from = 3, offset 1 is row position 4, hence the addition when calling `put`.
    sort_by_key(row.ids() + from, to - from, scratch);
    for (const auto& [post, i] : scratch) put(post, from + i);
}

}  // namespace

template <>
std::span<const Field> StateCodec<RewardModulatedSTDP>::layout() {
    return kLayout;
}

// Has to agree byte for byte with write: 8 for input_dim and 4 for trace_decay, then per row the
// header, 12 per entry (u64 post, f32 weight) and 4 per live trace. A row of 3 entries with 2 live
// takes 8 + 36 + 8 = 52 bytes.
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
    std::vector<std::pair<std::uint64_t, std::uint32_t>> scratch;
    for (const auto& row : state.rows_) {
        const std::uint32_t size = row.size();
        const std::uint32_t live = row.mark(kLive);
        out.put(size);
        out.put(live);
        // The three columns are claimed in file order before any is filled, so a single pass over
        // the sorted entries can write to all of them.
        const auto posts = out.array<std::uint64_t>(size);
        const auto weights = out.array<float>(size);
        const auto traces = out.array<float>(live);
        const float* w = row.template column<kWeight>();
        const float* t = row.template column<kTrace>();
        // Output position, running on across both sorted_part calls. The first call emits exactly
        // `live` entries, so `at < live` holds just for those: with live = 2 and size = 5,
        // positions 0 and 1 write a trace and 2 to 4 write only post and weight.
        std::size_t at = 0;
        auto put = [&](Index post, std::uint32_t i) {
            posts.set(at, post);
            weights.set(at, w[i]);
            if (at < live) traces.set(at, t[i]);
            ++at;
        };
        sorted_part(row, 0, live, scratch, put);
        sorted_part(row, live, size, scratch, put);
    }
}

template <>
RewardModulatedSTDP StateCodec<RewardModulatedSTDP>::read(Reader& in) {
    const auto input_dim = in.get<std::uint64_t>("input_dim");
    const auto trace_decay = in.get<float>("trace_decay");
    check_input_dim(input_dim, "weight_indptr");
    // One row header per row in the data.
    in.require(input_dim, row_header_bytes, "the rows");
    // Built only after input_dim has passed the range check and been weighed against the remaining
    // data, because the number of rows follows from it.
    RewardModulatedSTDP state(input_dim, trace_decay);
    for (std::size_t p = 0; p < state.rows_.size(); ++p) {
        auto& row = state.rows_[p];
        using Row = std::decay_t<decltype(row)>;
        const auto size = in.get<std::uint32_t>("a row's size");
        const auto live = in.get<std::uint32_t>("a row's live trace count");
        // The live count becomes the row's mark and the length of the trace column, so it must not
        // reach past the entries.
        if (live > size) in.fail("row " + std::to_string(p) + " has more live traces than entries");
        check_row_size<Row>(size, p, "weight_indptr");
        in.require(size, 12, "a row");
        const auto posts = in.array<std::uint64_t>(size, "a row's post indices");
        const auto weights = in.array<float>(size, "a row's weights");
        const auto traces = in.array<float>(live, "a row's traces");
        // Entries are appended in stored order, which keeps the live ones in positions 0 to live -
        // 1 as the mark requires. A weight of -1.0 is let through at those positions; at a later
        // one it goes to check_weight and is refused as negative.
        for (std::uint32_t i = 0; i < size; ++i) {
            const Index post = posts[i];
            const float w = weights[i];
            // "No weight" exists only beside a live trace.
            if (!(w == kNoWeight && i < live)) check_weight(w, p, post, "weight_data");
            const float t = i < live ? traces[i] : 0.0f;
            if (i < live) check_trace(t, p, post, "trace_data");
            // The row already holds the entries of both parts read so far, so this also catches a
            // post that appears once as live and once as not live.
            if (row.find(post, state.post_hash_) != Row::npos) stored_twice<Row>(p, post, "weight_indices");
            row.append(post, {w, t}, state.post_hash_);
        }
        // A row without entries is left as constructed; its live count is 0 too, since live cannot
        // exceed size.
        if (size != 0) row.set_mark(kLive, live);
        // The list of rows with live traces is not stored in the body. It is rebuilt here, each
        // such row once and in ascending order.
        if (live != 0) state.active_.push_back(p);
    }
    return state;
}

template <>
NamedArrays StateCodec<RewardModulatedSTDP>::to_arrays(const RewardModulatedSTDP& state) {
    NamedArrays out = start_arrays(ClassTag::RewardModulatedSTDP);
    out.push_back(scalar_array("trace_decay", state.trace_decay_));
    const std::size_t rows = state.rows_.size();
    // Entry p is where row p starts in the index and data arrays and entry p + 1 where it ends,
    // hence one more entry than rows. This first pass only counts, so the buffers below can be
    // allocated at their exact size.
    ArrayBuffer<std::uint64_t> weight_indptr(rows + 1);
    ArrayBuffer<std::uint64_t> trace_indptr(rows + 1);
    weight_indptr[0] = trace_indptr[0] = 0;
    std::size_t weights = 0;
    std::size_t traces = 0;
    for (std::size_t p = 0; p < rows; ++p) {
        const auto& row = state.rows_[p];
        const float* w = row.template column<kWeight>();
        // Entries without a weight are left out of the weight table. A NaN weight differs from
        // kNoWeight and is counted.
        for (std::uint32_t i = 0; i < row.size(); ++i) weights += w[i] != kNoWeight;
        traces += row.mark(kLive);
        weight_indptr[p + 1] = weights;
        trace_indptr[p + 1] = traces;
    }
    ArrayBuffer<std::uint64_t> weight_indices(weights);
    ArrayBuffer<float> weight_data(weights);
    ArrayBuffer<std::uint64_t> trace_indices(traces);
    ArrayBuffer<float> trace_data(traces);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> scratch;
    std::size_t wi = 0;
    std::size_t ti = 0;
    for (const auto& row : state.rows_) {
        const float* w = row.template column<kWeight>();
        const float* t = row.template column<kTrace>();
        sorted_part(row, 0, row.mark(kLive), scratch, [&](Index post, std::uint32_t i) {
            trace_indices[ti] = post;
            trace_data[ti++] = t[i];
        });
        // Sorts the whole row at once, unlike write, because the weight table does not separate
        // live entries from the rest. If posts 7 (no weight) and 2 are live and 4 is not, the
        // trace indices are 2, 7 and the weight indices 2, 4. The skip must use the same test as
        // the counting pass, or wi would not end at the buffer's size.
        sorted_part(row, 0, row.size(), scratch, [&](Index post, std::uint32_t i) {
            if (w[i] == kNoWeight) return;
            weight_indices[wi] = post;
            weight_data[wi++] = w[i];
        });
    }
    out.push_back({"weight_indptr", false, std::move(weight_indptr)});
    out.push_back({"weight_indices", false, std::move(weight_indices)});
    out.push_back({"weight_data", false, std::move(weight_data)});
    out.push_back({"trace_indptr", false, std::move(trace_indptr)});
    out.push_back({"trace_indices", false, std::move(trace_indices)});
    out.push_back({"trace_data", false, std::move(trace_data)});
    return out;
}

template <>
RewardModulatedSTDP StateCodec<RewardModulatedSTDP>::from_arrays(const ArrayInput& in) {
    const auto weight_indptr = in.array<std::uint64_t>("weight_indptr");
    const auto weight_indices = in.array<std::uint64_t>("weight_indices");
    const auto weight_data = in.array<float>("weight_data");
    const auto trace_indptr = in.array<std::uint64_t>("trace_indptr");
    const auto trace_indices = in.array<std::uint64_t>("trace_indices");
    const auto trace_data = in.array<float>("trace_data");
    // These checks come before any slicing: the loops below index the data arrays with positions
    // taken from the indptr arrays, and use one row count for both tables.
    check_same_length(weight_indices.size(), "weight_indices", weight_data.size(), "weight_data");
    check_indptr(weight_indptr, weight_indices.size(), "weight_indptr", "weight_indices");
    check_same_length(trace_indices.size(), "trace_indices", trace_data.size(), "trace_data");
    check_indptr(trace_indptr, trace_indices.size(), "trace_indptr", "trace_indices");
    check_same_length(weight_indptr.size(), "weight_indptr", trace_indptr.size(), "trace_indptr");
    const std::size_t input_dim = weight_indptr.size() - 1;
    check_input_dim(input_dim, "weight_indptr");

    RewardModulatedSTDP state(input_dim, in.scalar<float>("trace_decay"));
    for (std::size_t p = 0; p < input_dim; ++p) {
        auto& row = state.rows_[p];
        using Row = std::decay_t<decltype(row)>;
        const auto tb = static_cast<std::size_t>(trace_indptr[p]);
        const auto te = static_cast<std::size_t>(trace_indptr[p + 1]);
        const auto wb = static_cast<std::size_t>(weight_indptr[p]);
        const auto we = static_cast<std::size_t>(weight_indptr[p + 1]);
        // The sum bounds the number of entries the row can receive; a synapse present in both
        // tables is counted twice but takes one entry.
        check_row_size<Row>(std::uint64_t{te - tb} + (we - wb), p, "weight_indptr");
        const auto live = static_cast<std::uint32_t>(te - tb);
        // Traces go in first so that live entries fill positions 0 to live - 1. Each starts
        // without a weight until the weight table supplies one.
        for (std::size_t k = tb; k < te; ++k) {
            const Index post = trace_indices[k];
            check_trace(trace_data[k], p, post, "trace_data");
            if (row.find(post, state.post_hash_) != Row::npos) stored_twice<Row>(p, post, "trace_indices");
            row.append(post, {kNoWeight, trace_data[k]}, state.post_hash_);
        }
        for (std::size_t k = wb; k < we; ++k) {
            const Index post = weight_indices[k];
            const float w = weight_data[k];
            check_weight(w, p, post, "weight_data");
            // A post not yet in the row becomes an entry with no live trace; one in the live part
            // whose weight is still unset receives it; anything else is a repeat. Traces for 2 and
            // 7 with weights for 2 and 4 give 2 with both, 7 still at -1.0, and 4 appended at
            // position 2. This relies on check_weight having refused -1.0, so a weight already
            // filled in never looks unset.
            const std::uint32_t at = row.find(post, state.post_hash_);
            if (at == Row::npos) {
                row.append(post, {w, 0.0f}, state.post_hash_);
            } else if (at < live && row.template column<kWeight>()[at] == kNoWeight) {
                row.template column<kWeight>()[at] = w;
            } else {
                stored_twice<Row>(p, post, "weight_indices");
            }
        }
        // Entries appended by the weight loop lie behind the live part, so the mark is the trace
        // count alone.
        if (row.size() != 0) row.set_mark(kLive, live);
        if (live != 0) state.active_.push_back(p);
    }
    return state;
}

}  // namespace orvela::checkpoint
