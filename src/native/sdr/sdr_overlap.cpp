/*
 * Measures how alike two SDRs are: counts the distinct indices of each list and those found in
 * both, then divides the shared count by the larger distinct count. The largest index present
 * picks the counting method, bitmaps for a small range and hash sets otherwise, and both give the
 * same counts. Repeats within a list count once.
 */
#include "sdr/sdr_overlap.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/interrupt.hpp"

namespace orvela::sdr {
namespace {

/// Distinct counts of A, of B and of their intersection.
struct Counts {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t shared = 0;
};

/// Counting with two bitmaps, for indices below `limit` (SDR positions are
/// small: this avoids building two hash sets).
Counts count_with_bitmaps(const IndexList& sdr_a, const IndexList& sdr_b, Index limit,
                          InterruptCountdown& countdown) {
    // The extra word makes room for index `limit` itself, since the caller passes the largest
    // index present: 128 gives 3 words and lands in word 2, bit 0.
    const std::size_t words = static_cast<std::size_t>(limit / 64 + 1);
    std::vector<std::uint64_t> in_a(words, 0), in_b(words, 0);
    Counts c;
    for_each_slice(sdr_a.size(), countdown, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const Index i = sdr_a[k];
            std::uint64_t& word = in_a[i >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (i & 63);
            // Tested before the bit is set, so a repeat adds nothing: {5, 5, 9} counts 2.
            c.a += (word & bit) ? 0 : 1;
            word |= bit;
        }
    });
    for_each_slice(sdr_b.size(), countdown, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const Index i = sdr_b[k];
            std::uint64_t& word = in_b[i >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (i & 63);
            if (!(word & bit)) {
                ++c.b;
                // `in_a` is complete by now, so one test per new index of B settles the
                // intersection.
                c.shared += (in_a[i >> 6] & bit) ? 1 : 0;
                word |= bit;
            }
        }
    });
    return c;
}

/// Counting with hash sets, for indices anywhere in the 64-bit range.
Counts count_with_sets(const IndexList& sdr_a, const IndexList& sdr_b, InterruptCountdown& countdown) {
    HashSet<Index> a;
    a.reserve(sdr_a.size());
    for_each_slice(sdr_a.size(), countdown, [&](std::size_t begin, std::size_t end) {
        a.insert(sdr_a.begin() + begin, sdr_a.begin() + end);
    });
    HashSet<Index> b;
    b.reserve(sdr_b.size());
    for_each_slice(sdr_b.size(), countdown, [&](std::size_t begin, std::size_t end) {
        b.insert(sdr_b.begin() + begin, sdr_b.begin() + end);
    });
    // The intersection is the same from either side, so walking the smaller set needs the fewest
    // lookups.
    const bool walk_a = a.size() <= b.size();
    const HashSet<Index>& small = walk_a ? a : b;
    const HashSet<Index>& large = walk_a ? b : a;
    Counts c{a.size(), b.size(), 0};
    for (const Index i : small) {
        c.shared += large.contains(i) ? 1 : 0;
        countdown.interruption_point(1);
    }
    return c;
}

}  // namespace

float calculate_sdr_overlap(const IndexList& sdr_a, const IndexList& sdr_b) {
    // Past this point both distinct counts are at least 1, so the final division never has a zero
    // divisor.
    if (sdr_a.empty() || sdr_b.empty()) return 0.0f;
    InterruptCountdown countdown;
    Index largest = 0;
    for (const Index i : sdr_a) largest = std::max(largest, i);
    for (const Index i : sdr_b) largest = std::max(largest, i);
    countdown.interruption_point(sdr_a.size() + sdr_b.size());
    // Bitmaps pay off while they stay small next to the inputs.
    const Index bitmap_limit = std::max<Index>(Index{1} << 16, 64 * (sdr_a.size() + sdr_b.size()));
    // Each bitmap stays within max(1024, total entries) words: 2000 entries give a limit of
    // 128000, at most 2000 words.
    const Counts c = largest < bitmap_limit ? count_with_bitmaps(sdr_a, sdr_b, largest, countdown)
                                            : count_with_sets(sdr_a, sdr_b, countdown);
    // {1, 1, 2} against {2, 3} shares 1 of max(2, 2), giving 0.5.
    return static_cast<float>(c.shared) / static_cast<float>(std::max(c.a, c.b));
}

}  // namespace orvela::sdr
