/*
 * Finds the values at or above a threshold in a float array, optionally multiplying each by a
 * factor first, and writes their offsets to the caller's array, which needs room for n entries
 * because every value may hit. On x86-64 with GNU-compatible compilers the two public functions
 * pick an eight-lane or four-lane pass by asking the processor; elsewhere they run the scalar
 * loop, which also finishes the tail of each vector pass.
 */
#include "common/dense_scan.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvela {
namespace {

// The offset is added to each recorded position, so a vector pass can hand over its tail and still
// get offsets counted from the start of the whole array.
template <bool Scale>
std::size_t scalar_pass(float* p, std::size_t n, float factor, float threshold, std::uint32_t* hits,
                        std::size_t offset) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (Scale) p[i] = factor * p[i];
        if (p[i] >= threshold) hits[count++] = static_cast<std::uint32_t>(offset + i);
    }
    return count;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVELA_DISPATCH 1

/// Four lanes (SSE2, baseline x86-64).
template <bool Scale>
std::size_t pass_sse2(float* p, std::size_t n, float factor, float threshold, std::uint32_t* hits) noexcept {
    const __m128 vfactor = _mm_set1_ps(factor);
    const __m128 bound = _mm_set1_ps(threshold);
    std::size_t count = 0;
    std::size_t i = 0;
    // With n = 11 this loop covers offsets 0 to 7 and leaves i = 8; the scalar pass then takes the
    // last three values and appends after the hits already found.
    for (; i + 4 <= n; i += 4) {
        __m128 x = _mm_loadu_ps(p + i);
        if constexpr (Scale) {
            x = _mm_mul_ps(vfactor, x);
            _mm_storeu_ps(p + i, x);
        }
        // Each set bit is a lane that hit, and m &= m - 1 clears the lowest. With i = 4 and mask
        // 0b1010 this records 5, then 7, so offsets stay ascending.
        for (unsigned m = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(x, bound))); m != 0; m &= m - 1) {
            hits[count++] = static_cast<std::uint32_t>(i) + static_cast<std::uint32_t>(__builtin_ctz(m));
        }
    }
    return count + scalar_pass<Scale>(p + i, n - i, factor, threshold, hits + count, i);
}

/// Eight lanes (AVX2).
template <bool Scale>
__attribute__((target("avx2")))
std::size_t pass_avx2(float* p, std::size_t n, float factor, float threshold, std::uint32_t* hits) noexcept {
    const __m256 vfactor = _mm256_set1_ps(factor);
    const __m256 bound = _mm256_set1_ps(threshold);
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(p + i);
        if constexpr (Scale) {
            x = _mm256_mul_ps(vfactor, x);
            _mm256_storeu_ps(p + i, x);
        }
        // An ordered comparison is false when either side is NaN, just as the scalar >= is.
        const __m256 hit = _mm256_cmp_ps(x, bound, _CMP_GE_OQ);
        for (unsigned m = static_cast<unsigned>(_mm256_movemask_ps(hit)); m != 0; m &= m - 1) {
            hits[count++] = static_cast<std::uint32_t>(i) + static_cast<std::uint32_t>(__builtin_ctz(m));
        }
    }
    return count + scalar_pass<Scale>(p + i, n - i, factor, threshold, hits + count, i);
}
#endif

}  // namespace

#if defined(ORVELA_DISPATCH)
namespace {
/// Whether the processor runs the AVX2 passes: asked once. (Versions of one
/// function picked by the compiler's own dispatch are only picked for calls
/// in the file that defines them, so the choice is made here, by hand.)
bool use_avx2() noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
}  // namespace

std::size_t scale_and_scan(float* p, std::size_t n, float factor, float threshold, std::uint32_t* hits) noexcept {
    return use_avx2() ? pass_avx2<true>(p, n, factor, threshold, hits)
                      : pass_sse2<true>(p, n, factor, threshold, hits);
}
std::size_t scan_at_or_above(const float* p, std::size_t n, float threshold, std::uint32_t* hits) noexcept {
    float* const values = const_cast<float*>(p);  // reads only
    // Without scaling the factor is never read, so 1.0f merely fills the parameter.
    return use_avx2() ? pass_avx2<false>(values, n, 1.0f, threshold, hits)
                      : pass_sse2<false>(values, n, 1.0f, threshold, hits);
}
#else
std::size_t scale_and_scan(float* p, std::size_t n, float factor, float threshold, std::uint32_t* hits) noexcept {
    return scalar_pass<true>(p, n, factor, threshold, hits, 0);
}
std::size_t scan_at_or_above(const float* p, std::size_t n, float threshold, std::uint32_t* hits) noexcept {
    return scalar_pass<false>(const_cast<float*>(p), n, 1.0f, threshold, hits, 0);
}
#endif

}  // namespace orvela
