// Direct synapse builder: delayed token-to-token synapses from a corpus.
//
// For every token and every later token at most `context_window` positions
// after it, a synapse runs from the earlier (pre) to the later (post) token
// with their distance as its delay, weighted by
// pair count / sqrt(count(pre) * count(post)). One counting pass, one
// weighting pass, no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "common/types.hpp"

namespace orvela::synapses {

/// delay -> pre token -> post token -> weight, held flat: tokens are numbered
/// densely in order of first occurrence, and each delay has rows (one per pre
/// token) over its own arrays of post ids and weights. Returned to Python as
/// nested dicts.
///
/// Delays run from 1 to `levels.size()`, each with at least one row, and no
/// row is empty. Rows come in dense-id order of their pre tokens; within a
/// row, posts come in the order they first follow the pre token at that delay.
template <class Id>
struct SynapseTable {
    struct Row {
        Id pre;  ///< dense id of the pre token
        Id end;  ///< one past the row's last entry; it starts where the previous row ends
    };
    struct Level {
        std::vector<Row> rows;
        std::vector<Id> posts;       ///< dense id of each entry's post token
        std::vector<float> weights;  ///< weight of each entry
    };

    IndexList tokens;           ///< token of each dense id
    std::vector<Level> levels;  ///< element d - 1: delay d
};

/// Dense ids are 32-bit unless the list has more positions than that holds.
using DirectSynapses = std::variant<SynapseTable<std::uint32_t>, SynapseTable<std::uint64_t>>;

/// Builds the delay tables of `tokens` for delays 1 to `context_window`; no
/// level of the result is ever empty.
DirectSynapses build_direct_synapses(const IndexList& tokens, Index context_window);

}  // namespace orvela::synapses
