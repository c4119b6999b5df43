// TokenEncoder: the SDR of one token, as batch encoding computes it.
//
// Both the list call and the array call encode through it, so a token gets
// the same positions from either. An encoder holds the buffers of one call's
// parameters and is reused across that call's tokens; it is not shared
// between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "common/types.hpp"

namespace orvela::sdr {

/// Draws per token: ceil(vocab_size * density) in 32-bit arithmetic, saturated
/// to 64 bits (NaN and non-positive give 0), then at least 1.
std::uint64_t draw_count(Index vocab_size, float sdr_density);

class TokenEncoder {
public:
    /// Throws KernelError when `draws` values cannot be held.
    TokenEncoder(Index vocab_size, std::uint64_t draws, Index seed);

    /// The SDR of `token`, ascending and distinct, in the encoder's buffer:
    /// valid until the next call. Throws KernelError for a vocab_size of 0.
    /// With a countdown, long draws pass interruption points (see
    /// common/interrupt.hpp).
    std::span<const Index> encode_view(Index token, InterruptCountdown* countdown = nullptr);

    /// The SDR of `token` as a list of its own.
    IndexList encode(Index token, InterruptCountdown* countdown = nullptr) {
        const std::span<const Index> sdr = encode_view(token, countdown);
        return IndexList(sdr.begin(), sdr.end());
    }

private:
    Index vocab_size_;
    Index seed_;
    std::size_t draws_ = 0;
    std::unique_ptr<Index[]> scratch_;
    std::vector<std::uint64_t> bitmap_;
};

}  // namespace orvela::sdr
