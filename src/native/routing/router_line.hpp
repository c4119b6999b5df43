// RouterLine: the weights of one input line of SpikeWTARouter.
//
// Routers have few experts (a handful to a few dozen), and every routed
// token sums whole lines into per-expert scores. Experts below the router's
// expert count are therefore kept in a dense array (0.0 where absent) with a
// presence mask, so scoring is a straight vector add; experts at or beyond
// the count (only reachable through set_weights or winners given to
// update_weights) live in a hash map. Lines of routers with more experts than
// the mask covers keep everything in the hash map.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include "common/map_walk.hpp"
#include "common/types.hpp"

namespace orvela::routing {

class RouterLine {
public:
    /// Experts that a dense part can hold.
    static constexpr Index dense_limit = 64;

    /// Number of weights on the line.
    std::size_t entry_count() const noexcept {
        return static_cast<std::size_t>(std::popcount(present_)) + extra_.size();
    }

    /// Calls f(expert, weight) on every weight of the line (dense part in
    /// ascending expert order, then the hash map's order).
    template <class F>
    void for_each_entry(F&& f) const {
        for (std::uint64_t m = present_; m != 0; m &= m - 1) {
            const Index e = static_cast<Index>(std::countr_zero(m));
            f(e, values_[e]);
        }
        visit_entries(extra_, f);
    }

private:
    friend class SpikeWTARouter;

    std::unique_ptr<float[]> values_;  ///< dense weights, allocated at the first one
    std::uint64_t present_ = 0;        ///< bit e set: expert e has a dense weight
    WeightMap extra_;                  ///< every other weight
};

}  // namespace orvela::routing
