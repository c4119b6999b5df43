// Direct synapses as flat arrays, and the exact pair counts behind them.
//
// The array twin of build_direct_synapses: one row per synapse, ascending by
// (delay, pre token, post token), each weight bit for bit the list call's.
// Counting is split from weighting so that a corpus can be counted in shards:
// a shard's counts hold the pairs that start in it (the `lookahead` tokens
// that follow it serve only as post tokens) and the occurrences of its own
// tokens. All counts are integers, so merging the counts of every shard and
// weighting once gives exactly the one-call result.
#pragma once

#include <span>
#include <vector>

#include "common/array_buffer.hpp"
#include "common/ragged.hpp"
#include "common/types.hpp"

namespace orvela::synapses {

/// Read-only view of pair counts, as held by DirectCounts or by a caller's
/// arrays. Rows are ascending by (delay, pre, post) without repeats, delays
/// within 1 .. context_window, every count and occurrence positive, tokens
/// ascending without repeats.
struct DirectCountsView {
    Index context_window = 0;
    std::span<const Index> tokens;       ///< distinct counted tokens, ascending
    std::span<const Index> occurrences;  ///< how often each of `tokens` occurs
    std::span<const Index> delay;        ///< per pair row
    std::span<const Index> pre;
    std::span<const Index> post;
    std::span<const Index> count;        ///< how often post follows pre at that delay
};

struct DirectCounts {
    Index context_window = 0;
    ArrayBuffer<Index> tokens;
    ArrayBuffer<Index> occurrences;
    ArrayBuffer<Index> delay;
    ArrayBuffer<Index> pre;
    ArrayBuffer<Index> post;
    ArrayBuffer<Index> count;

    DirectCountsView view() const noexcept {
        return {context_window, tokens, occurrences, delay, pre, post, count};
    }
};

/// Synapse rows ascending by (delay, pre, post).
struct DirectSynapseArrays {
    ArrayBuffer<Index> delay;
    ArrayBuffer<Index> pre;
    ArrayBuffer<Index> post;
    ArrayBuffer<float> weight;
};

/// Throws InvalidArgument unless `counts` keeps the invariants of DirectCountsView.
void check_counts(const DirectCountsView& counts);

/// Counts the pairs starting in `tokens` (post tokens may lie in `lookahead`,
/// of which the first context_window tokens are used) and the occurrences of
/// `tokens`.
DirectCounts count_direct_pairs(std::span<const Index> tokens, Index context_window,
                                std::span<const Index> lookahead);

/// Sums counts of the same context window (checked, as is each part).
DirectCounts merge_direct_counts(std::span<const DirectCountsView> parts);

/// The weight of every row of `counts` (checked first), row for row. Throws
/// InvalidArgument for a row whose pre or post token has no occurrence count.
ArrayBuffer<float> direct_weights(const DirectCountsView& counts);

/// Counting and weighting in one call: build_direct_synapses as rows.
DirectSynapseArrays direct_synapse_arrays(std::span<const Index> tokens, Index context_window);

}  // namespace orvela::synapses
