// Vector passes over dense 32-bit potentials, a chunk at a time.
//
// Each function handles at most `scan_chunk` values and lists the offsets
// (ascending) of the values at or above a threshold; the test is ordered, so
// a NaN value or a NaN threshold is never listed. Builds for wider vector
// units are picked at load time and give results identical to the scalar
// loop: the same multiplication per value, the same comparison.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvela {

inline constexpr std::size_t scan_chunk = 256;

/// p[i] = factor * p[i] for i < n; then lists the offsets with p[i] >= threshold.
std::size_t scale_and_scan(float* p, std::size_t n, float factor, float threshold,
                           std::uint32_t* hits) noexcept;

/// Lists the offsets i < n with p[i] >= threshold.
std::size_t scan_at_or_above(const float* p, std::size_t n, float threshold, std::uint32_t* hits) noexcept;

}  // namespace orvela
