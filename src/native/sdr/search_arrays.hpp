// Many searches of one ScalableSDRMemory in one call, as flat arrays.
#pragma once

#include "common/ragged.hpp"
#include "common/types.hpp"
#include "sdr/sdr_memory.hpp"

namespace orvela::sdr {

/// The hits of query i are rows offsets[i] .. offsets[i + 1] of ids and
/// scores, equal to memory.search(query i, top_k), in its order.
struct SearchResults {
    Offsets offsets;
    ArrayBuffer<Index> ids;
    ArrayBuffer<float> scores;
};

/// Runs memory.search for every query of `queries` (checked), spread over
/// the thread pool; the memory is only read.
SearchResults search_many(const ScalableSDRMemory& memory, Ragged<Index> queries, Index top_k);

}  // namespace orvela::sdr
