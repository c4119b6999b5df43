// SpikeEngine: decay_rate; u64 row count and every row (the layout of
// row_codec.hpp, targets ascending; the reader takes any order); then the
// potentials in slot order (the order targets first received input, which
// breaks ties between equal potentials): u64 count, count neuron indices,
// count potentials.
//
// Arrays: decay_rate (0-d float32); the rows as CSR: indptr (uint64, rows +
// 1), indices (uint64 targets, ascending within a row), data (float32
// weights); neurons (uint64) and potentials (float32), in slot order.
#include "checkpoint/row_codec.hpp"
#include "checkpoint/slot_state.hpp"
#include "checkpoint/state_codec.hpp"
#include "common/thread_pool.hpp"

namespace orvela::checkpoint {

using spiking::SourceRow;
using spiking::SpikeEngine;

namespace {

// Saves and restores a spike engine: its weight rows, one per source, and the potentials kept in
// slots. Both ways in pass through fill_source_row and fill_slots, so a record and a set of arrays
// meet the same rules on repeated targets and neurons. On the way out targets are sorted within
// each row, while neurons and potentials stay in slot order. Rows are sorted in parallel, but the
// place of each one is settled serially beforehand, so tasks write to separate ranges and the
// result does not depend on the thread count.
constexpr Field kLayout[] = {
    field<float>("decay_rate", true),
    field<std::uint64_t>("indptr"),
    field<std::uint64_t>("indices"),
    field<float>("data"),
    field<std::uint64_t>("neurons"),
    field<float>("potentials"),
};

/// Fills the empty `row` with `count` synapses from position `first` of
/// the columns; `seen` is scratch for the rule that targets are distinct.
template <class Ids, class Weights>
void fill_source_row(const Ids& ids, const Weights& weights, std::size_t first, std::size_t count, SourceRow& row,
                     HashSet<Index>& seen, std::uint64_t row_index) {
    // targets[i] and synapses[i] describe the same synapse, so both vectors get the same length.
    row.targets.resize(count);
    ids.copy_to(row.targets.data(), count, first);
    row.synapses.resize(count);
    // The set is shared between rows, and only a repeat within one row is an error; without the
    // clear, a target used by row 0 would be refused in row 1.
    seen.clear();
    seen.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!seen.insert(row.targets[i]).second) {
            throw StateRuleError{"indices", "row " + std::to_string(row_index) + " holds target " +
                                                std::to_string(row.targets[i]) + " twice"};
        }
        // Only the weight comes from the input; the other member starts at 0. The weight column
        // may span all rows, hence first + i: with first = 5, synapse 2 takes weights[7], matching
        // the target copied from ids[7].
        row.synapses[i] = {0, weights[first + i]};
    }
}

}  // namespace

template <>
std::span<const Field> StateCodec<SpikeEngine>::layout() {
    return kLayout;
}

template <>
std::uint64_t StateCodec<SpikeEngine>::body_size(const SpikeEngine& state) {
    // The decay rate takes 4 bytes and the row count 8.
    std::uint64_t bytes = 4 + 8;
    for (const SourceRow& row : state.rows_) bytes += row_bytes(row.targets.size());
    // A potential count of 8 bytes, then 8 for the neuron and 4 for the potential in each slot:
    // three slots add 8 + 36 = 44.
    return bytes + 8 + 12 * std::uint64_t{state.neurons_.size()};
}

template <>
void StateCodec<SpikeEngine>::write(const SpikeEngine& state, Writer& out) {
    out.put(state.decay_rate_);
    out.put(std::uint64_t{state.rows_.size()});
    // The layout first (each row's count and place), then the rows, sorted
    // and written in parallel into their places.
    struct Place {
        // Handles to the parts of the output set aside for one row, filled later by whichever
        // worker gets that row.
        Writer::Array<std::uint64_t> ids;
        Writer::Array<float> weights;
    };
    std::vector<Place> places;
    places.reserve(state.rows_.size());
    for (const SourceRow& row : state.rows_) {
        // The record stores the count as u32. Tested before the cast, which would silently drop
        // the high bits.
        if (row.targets.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw KernelError("a weight row is too large for the checkpoint format");
        }
        const auto count = static_cast<std::uint32_t>(row.targets.size());
        out.put(count);
        // The order of the two array calls is the order of the columns in the record: all targets
        // of the row, then all its weights, as read takes them.
        const auto ids = out.array<std::uint64_t>(count);
        places.push_back({ids, out.array<float>(count)});
    }
    const std::size_t workers = thread_count();
    struct Scratch {
        std::vector<KeyedValue> sorted;
        std::vector<std::uint64_t> ids;
        std::vector<float> weights;
    };
    // One set of buffers per worker, picked by worker index, so tasks running at the same time
    // share none and need no lock.
    std::vector<Scratch> scratch(workers);
    const std::size_t rows = state.rows_.size();
    parallel_for(task_count(rows, kRowsPerTask), workers, [&](std::size_t task, std::size_t worker) {
        Scratch& s = scratch[worker];
        // The last task is cut short at the row count: with 1200 rows, task 2 covers rows 1024 to
        // 1199 and not up to 1535.
        const std::size_t end = std::min(rows, (task + 1) * kRowsPerTask);
        for (std::size_t r = task * kRowsPerTask; r < end; ++r) {
            const SourceRow& row = state.rows_[r];
            const std::size_t n = row.targets.size();
            // write_sorted fills plain pointers while the output is reached through handles, so a
            // row is sorted into the worker's buffers first and then copied to its place.
            s.ids.resize(n);
            s.weights.resize(n);
            write_sorted(row.targets.data(), [&row](std::size_t i) { return row.synapses[i].weight; }, n, s.sorted,
                         s.ids.data(), s.weights.data());
            places[r].ids.set_all(s.ids.data(), n);
            places[r].weights.set_all(s.weights.data(), n);
        }
    });
    const std::size_t n = state.neurons_.size();
    // Slots are written unsorted: a neuron's position here is its slot number, and fill_slots
    // rebuilds the slots from that order.
    out.put(std::uint64_t{n});
    out.array<std::uint64_t>(n).set_all(state.neurons_.data(), n);
    out.array<float>(n).set_all(state.potentials_.data(), n);
}

template <>
SpikeEngine StateCodec<SpikeEngine>::read(Reader& in) {
    SpikeEngine state(in.get<float>("decay_rate"));
    const auto rows = in.get<std::uint64_t>("the row count");
    // Even an empty row has its count in the record, so row_bytes(0) is the least each row needs.
    // This is tested before rows_ is sized by the claimed count.
    in.require(rows, row_bytes(0), "the weight table");
    state.rows_.resize(static_cast<std::size_t>(rows));
    HashSet<Index> seen;
    for (std::size_t r = 0; r < state.rows_.size(); ++r) {
        const auto count = in.get<std::uint32_t>("a row's entry count");
        // An entry is 8 bytes of target and 4 of weight, so a row of 10 needs 120 bytes. Both
        // columns are covered by one test before either is taken.
        in.require(count, 12, "a row");
        const auto ids = in.array<std::uint64_t>(count, "a row's targets");
        const auto weights = in.array<float>(count, "a row's weights");
        // Each row of a record has columns of its own, so they are read from position 0;
        // from_arrays passes the row's offset in the shared columns instead.
        fill_source_row(ids, weights, 0, count, state.rows_[r], seen, r);
    }

    const auto n = in.get<std::uint64_t>("the potential count");
    const auto neurons = in.array<std::uint64_t>(n, "the neurons");
    const auto potentials = in.array<float>(n, "the potentials");
    fill_slots(neurons, potentials, static_cast<std::size_t>(n), state.neurons_, state.potentials_, state.slots_,
               "neurons", "has two potentials");
    return state;
}

template <>
NamedArrays StateCodec<SpikeEngine>::to_arrays(const SpikeEngine& state) {
    NamedArrays out = start_arrays(ClassTag::SpikeEngine);
    out.push_back(scalar_array("decay_rate", state.decay_rate_));
    const std::size_t rows = state.rows_.size();
    ArrayBuffer<std::uint64_t> indptr(rows + 1);
    std::size_t total = 0;
    indptr[0] = 0;
    // Stores the running total after each row: rows of 2, 0 and 3 synapses give 0, 2, 2, 5. It has
    // to be complete before the parallel loop, which reads each row's start from it.
    for (std::size_t r = 0; r < rows; ++r) indptr[r + 1] = total += state.rows_[r].targets.size();
    ArrayBuffer<std::uint64_t> indices(total);
    ArrayBuffer<float> data(total);
    const std::size_t workers = thread_count();
    std::vector<std::vector<KeyedValue>> scratch(workers);
    parallel_for(task_count(rows, kRowsPerTask), workers, [&](std::size_t task, std::size_t worker) {
        const std::size_t end = std::min(rows, (task + 1) * kRowsPerTask);
        for (std::size_t r = task * kRowsPerTask; r < end; ++r) {
            const SourceRow& row = state.rows_[r];
            const std::size_t at = indptr[r];
            // Sorts straight into the exported arrays, with no buffer between as in write. The
            // ranges starting at indptr[r] do not overlap, so tasks cannot touch each other's
            // elements.
            write_sorted(row.targets.data(), [&row](std::size_t i) { return row.synapses[i].weight; },
                         row.targets.size(), scratch[worker], indices.data() + at, data.data() + at);
        }
    });
    out.push_back({"indptr", false, std::move(indptr)});
    out.push_back({"indices", false, std::move(indices)});
    out.push_back({"data", false, std::move(data)});
    out.push_back({"neurons", false, ArrayBuffer<std::uint64_t>(state.neurons_.begin(), state.neurons_.end())});
    out.push_back({"potentials", false, ArrayBuffer<float>(state.potentials_.begin(), state.potentials_.end())});
    return out;
}

template <>
SpikeEngine StateCodec<SpikeEngine>::from_arrays(const ArrayInput& in) {
    const auto indptr = in.array<std::uint64_t>("indptr");
    const auto indices = in.array<std::uint64_t>("indices");
    const auto data = in.array<float>("data");
    const auto neurons = in.array<std::uint64_t>("neurons");
    const auto potentials = in.array<float>("potentials");
    // These checks come before any building. Equal lengths let one offset serve both columns of a
    // table, and valid offsets keep each row inside them.
    check_same_length(indices.size(), "indices", data.size(), "data");
    check_indptr(indptr, indices.size(), "indptr", "indices");
    check_same_length(neurons.size(), "neurons", potentials.size(), "potentials");

    SpikeEngine state(in.scalar<float>("decay_rate"));
    // An indptr that passed its check has at least one element, so the subtraction cannot wrap; a
    // lone 0 means no rows.
    state.rows_.resize(indptr.size() - 1);
    HashSet<Index> seen;
    const SpanColumn ids(indices);
    const SpanColumn weights(data);
    for (std::size_t r = 0; r < state.rows_.size(); ++r) {
        const auto first = static_cast<std::size_t>(indptr[r]);
        // Offsets never decrease, so the difference is a true count, and equal neighbours make an
        // empty row.
        fill_source_row(ids, weights, first, static_cast<std::size_t>(indptr[r + 1]) - first, state.rows_[r], seen, r);
    }
    fill_slots(SpanColumn(neurons), SpanColumn(potentials), neurons.size(), state.neurons_, state.potentials_,
               state.slots_, "neurons", "has two potentials");
    return state;
}

}  // namespace orvela::checkpoint
