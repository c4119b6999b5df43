// Token encoding into flat arrays: the SDRs of a token sequence as offsets
// and positions, each SDR equal to the one batch encoding gives the token.
#pragma once

#include <span>

#include "common/ragged.hpp"
#include "common/types.hpp"

namespace orvela::sdr {

/// SDR i is positions[offsets[i] .. offsets[i + 1]), ascending and distinct.
struct EncodedTokens {
    Offsets offsets;
    ArrayBuffer<Index> positions;
};

/// Encodes every token of `tokens`, each distinct token once, spread over the
/// thread pool. Fails like batch_tokens_to_sdr for the same values: a
/// vocab_size of 0 with at least one token, or a draw count too large to hold.
EncodedTokens encode_tokens(std::span<const Index> tokens, Index vocab_size, float sdr_density, Index seed);

}  // namespace orvela::sdr
