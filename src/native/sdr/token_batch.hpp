// Token batch encoding: every token becomes an SDR drawn from a SeededGenerator.
#pragma once

#include <cstddef>

#include "common/types.hpp"

namespace orvela::sdr {

/// The encoded batch, each distinct token encoded once.
struct EncodedBatch {
    /// One SDR (ascending, distinct positions) per distinct token.
    std::vector<IndexList> sdrs;
    /// Per batch entry, per token: the index of that token's SDR in `sdrs`.
    std::vector<std::vector<std::size_t>> rows;
};

EncodedBatch batch_tokens_to_sdr(const IndexLists& batch_tokens, Index vocab_size,
                                 float sdr_density, Index seed);

}  // namespace orvela::sdr
