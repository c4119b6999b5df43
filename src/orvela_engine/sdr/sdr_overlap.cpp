/*
 * Scores two index lists by their shared distinct indices over the larger set's size, so argument
 * order does not matter.
 */
#include "sdr/sdr_overlap.hpp"

namespace orvela::sdr {

float calculate_sdr_overlap(const IndexList& sdr_a, const IndexList& sdr_b) {
    HashSet<Index> a;
    a.reserve(sdr_a.size());
    a.insert(sdr_a.begin(), sdr_a.end());
    HashSet<Index> b;
    b.reserve(sdr_b.size());
    b.insert(sdr_b.begin(), sdr_b.end());
    if (a.empty() || b.empty()) return 0.0f;

    const bool walk_a = a.size() <= b.size();
    const HashSet<Index>& small = walk_a ? a : b;
    const HashSet<Index>& large = walk_a ? b : a;
    std::uint64_t shared = 0;
    for (Index i : small) shared += large.contains(i) ? 1 : 0;
    // {1, 2, 2, 3} against {2, 3, 4, 5} shares 2 of 4, giving 0.5.
    return static_cast<float>(shared) / static_cast<float>(large.size());
}

}  // namespace orvela::sdr
