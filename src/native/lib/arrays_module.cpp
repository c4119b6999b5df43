// orvela_engine._arrays: the array calls, and their registration table.
//
// Every function here computes without touching a Python object, so each
// row releases the interpreter lock; instances passed in stay held with
// shared (const) or exclusive access for the whole call. The functions that
// change nothing are interruptible; those that change an instance run to
// the end. The adapters below
// only move kernel results into their tuples. The package's `arrays`
// module is the front door: it normalises arguments to the exact array
// types taken here.

#include "binding/registry.hpp"
#include "common/thread_pool.hpp"
#include "lib/converters/array_args.hpp"
#include "lib/core_classes.hpp"
#include "routing/route_many.hpp"
#include "sdr/search_arrays.hpp"
#include "sdr/token_arrays.hpp"
#include "spiking/lif_run.hpp"
#include "synapses/causal_train_many.hpp"
#include "synapses/direct_counts.hpp"

namespace {

using namespace orvela;
using namespace orvela::binding;

using IndexArray = BufferView<Index>;
using RaggedResult = std::tuple<ArrayBuffer<std::int64_t>, ArrayBuffer<Index>>;
using SynapseRows = std::tuple<ArrayBuffer<Index>, ArrayBuffer<Index>, ArrayBuffer<Index>, ArrayBuffer<float>>;
using CountArrays = std::tuple<Index, ArrayBuffer<Index>, ArrayBuffer<Index>, ArrayBuffer<Index>,
                               ArrayBuffer<Index>, ArrayBuffer<Index>, ArrayBuffer<Index>>;

// Pairs the copied offsets with the values still lying in the caller's buffer. Nothing is compared
// here; its callers build it inside checked_call, so an InvalidArgument about bad bounds turns
// into a ValueError.
Ragged<Index> ragged(const OffsetArray& offsets, const IndexArray& values) {
    return {offsets.values, values.span()};
}

// The order is the one CountsArg reads back, so this tuple can be passed on as a part of
// merge_direct_counts or as the counts of direct_weights. The six arrays share one type: swapping
// two of them would still compile.
CountArrays count_arrays(synapses::DirectCounts&& c) {
    return {c.context_window,    std::move(c.tokens), std::move(c.occurrences), std::move(c.delay),
            std::move(c.pre), std::move(c.post),   std::move(c.count)};
}

/// Sets the pool's thread count unless `n` is 0; returns the count in use.
Index threads(Index n) {
    // Waits while a parallel loop runs; the row has released the interpreter lock, so other Python
    // threads go on meanwhile.
    if (n != 0) set_thread_count(static_cast<std::size_t>(n));
    // Read back rather than echoing `n`, because the pool clamps: asking for 5000 returns 1024,
    // and asking for 0 returns the unchanged setting.
    return thread_count();
}

// The int64 offsets and uint64 positions have the element types search_many takes, so a result can
// be searched without conversion.
RaggedResult encode_tokens(const IndexArray& tokens, Index vocab_size, float sdr_density, Index seed) {
    sdr::EncodedTokens r = sdr::encode_tokens(tokens.span(), vocab_size, sdr_density, seed);
    // Members of a local are not moved implicitly; with std::move the buffers travel on to the
    // array objects that will own them.
    return {std::move(r.offsets), std::move(r.positions)};
}

Checked<std::tuple<ArrayBuffer<std::int64_t>, ArrayBuffer<Index>, ArrayBuffer<float>>> search_many(
    const sdr::ScalableSDRMemory& memory, const OffsetArray& offsets, const IndexArray& positions, Index top_k) {
    return checked_call([&] {
        // ragged() is called inside the lambda so that whatever InvalidArgument arises from the
        // batch is caught as well.
        sdr::SearchResults r = sdr::search_many(memory, ragged(offsets, positions), top_k);
        // The tuple's type is deduced from the moved members and must equal the one declared in
        // Checked, so a changed element type in the kernel's result stops the build here.
        return std::tuple{std::move(r.offsets), std::move(r.ids), std::move(r.scores)};
    });
}

// Delay, pre and post are all uint64 arrays, so only their position in the tuple tells them apart.
SynapseRows direct_synapse_arrays(const IndexArray& tokens, Index context_window) {
    synapses::DirectSynapseArrays r = synapses::direct_synapse_arrays(tokens.span(), context_window);
    return {std::move(r.delay), std::move(r.pre), std::move(r.post), std::move(r.weight)};
}

CountArrays count_direct_pairs(const IndexArray& tokens, Index context_window, const IndexArray& lookahead) {
    return count_arrays(synapses::count_direct_pairs(tokens.span(), context_window, lookahead.span()));
}

Checked<CountArrays> merge_direct_counts(const std::vector<CountsArg>& parts) {
    return checked_call([&] {
        std::vector<synapses::DirectCountsView> views;
        views.reserve(parts.size());
        // A view holds spans only. The buffers stay held by `parts`, which outlives both `views`
        // and the merge.
        for (const CountsArg& part : parts) views.push_back(part.view());
        return count_arrays(synapses::merge_direct_counts(views));
    });
}

Checked<ArrayBuffer<float>> direct_weights(const CountsArg& counts) {
    return checked_call([&] { return synapses::direct_weights(counts.view()); });
}

// The layer is taken by non-const reference, hence exclusively, and the row is not interruptible:
// a stop between steps would leave the layer partly advanced.
Checked<RaggedResult> lif_run(spiking::LIFNetwork& layer, const OffsetArray& offsets, const IndexArray& spikes) {
    return checked_call([&] {
        spiking::LIFRun r = spiking::lif_run(layer, ragged(offsets, spikes));
        // The type is spelled out because a lambda cannot deduce its return type from a bare
        // braced list.
        return RaggedResult{std::move(r.offsets), std::move(r.fired)};
    });
}

Checked<RaggedResult> route_and_update_many(routing::SpikeWTARouter& router, const OffsetArray& offsets,
                                            const IndexArray& spikes, float lr) {
    return checked_call([&] {
        routing::RoutedSteps r = routing::route_and_update_many(router, ragged(offsets, spikes), lr);
        return RaggedResult{std::move(r.offsets), std::move(r.winners)};
    });
}

Checked<std::monostate> causal_train_many(synapses::CausalSynapses& synapses, const OffsetArray& offsets,
                                          const IndexArray& spikes, const IndexArray& next_tokens,
                                          float learning_rate, Index depth) {
    return checked_call([&] {
        synapses::causal_train_many(synapses, ragged(offsets, spikes), next_tokens.span(), learning_rate, depth);
        // Checked stores its result in a variant, which cannot hold void; monostate fills the
        // place and reaches Python as None.
        return std::monostate{};
    });
}

// For the rows that change something: an instance, or in the case of `threads` the pool's setting
// for the whole process.
constexpr RowOptions kReleased{.release_lock = true};
/// Released and changing nothing: Ctrl-C stops them.
constexpr RowOptions kInterruptible{.release_lock = true, .interruptible = true};

// Built on the first call and kept for the process. Each row lists one argument name per C++
// parameter, in the order of the signature, so a changed signature needs its row changed too.
std::deque<CallableRow>& function_table() {
    static std::deque<CallableRow> rows{
        function<&threads>("threads", {"n"}, kReleased),
        function<&encode_tokens>("encode_tokens", {"tokens", "vocab_size", "sdr_density", "seed"},
                                 kInterruptible),
        function<&search_many>("search_many", {"memory", "offsets", "positions", "top_k"}, kInterruptible),
        function<&direct_synapse_arrays>("direct_synapse_arrays", {"tokens", "context_window"},
                                         kInterruptible),
        function<&count_direct_pairs>("count_direct_pairs", {"tokens", "context_window", "lookahead"},
                                      kInterruptible),
        function<&merge_direct_counts>("merge_direct_counts", {"parts"}, kInterruptible),
        function<&direct_weights>("direct_weights", {"counts"}, kInterruptible),
        function<&lif_run>("lif_run", {"layer", "offsets", "spikes"}, kReleased),
        function<&route_and_update_many>("route_and_update_many", {"router", "offsets", "spikes", "lr"}, kReleased),
        function<&causal_train_many>(
            "causal_train_many", {"synapses", "offsets", "spikes", "next_tokens", "learning_rate", "depth"},
            kReleased),
    };
    return rows;
}

// Python keeps a pointer to this definition and writes into it, so it has static storage and is
// not const.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_arrays",  // m_name
    "",         // m_doc
    0,          // m_size
    nullptr,    // m_methods: functions are added one by one
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The importer derives this symbol from the module's name, so it has to change together with
// "_arrays".
PyMODINIT_FUNC PyInit__arrays() {
    // The table is passed as a function, not as built rows. No classes of its own are given: the
    // instances these calls take belong to the core module's classes.
    return import_module(&definition, {.functions = &function_table,
                                       .class_module = kCoreModule,
                                       .adopted = &core_classes});
}
