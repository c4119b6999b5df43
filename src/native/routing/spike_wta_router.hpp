// SpikeWTARouter: winner-take-all routing of input spikes to experts.
//
// Each input line holds sparse weights onto experts (see RouterLine). `route` sums the weights
// of the active lines per expert, subtracts each expert's adaptive threshold
// and returns the `top_k` best experts; with learning on, thresholds decay and
// the winners' thresholds rise so that a constant winner is pushed back.
// `update_weights` is a Hebbian rule toward given winners with pruning, and
// `decay_weights` shrinks and prunes every weight.
#pragma once

#include <vector>

#include "common/state_access.hpp"
#include "common/types.hpp"
#include "routing/router_line.hpp"
#include "routing/winner_set.hpp"

namespace orvela::routing {

class SpikeWTARouter {
    friend struct checkpoint::StateCodec<SpikeWTARouter>;

public:
    SpikeWTARouter(Index input_dim, Index num_experts, Index top_k);

    void set_weights(WeightMaps weights);
    const std::vector<RouterLine>& get_weights() const;
    const FloatList& get_thresholds() const;
    void set_thresholds(FloatList thresholds);
    IndexList route(const IndexList& input_spikes, bool learning);
    void update_weights(const IndexList& input_spikes, const IndexList& winners, float lr);
    void decay_weights(float decay_rate);

private:
    /// Throws the out-of-bounds error for the first expert without a threshold.
    void require_thresholds() const;
    /// Fills scores_ with summed weights minus thresholds, one per expert.
    void score_experts(const IndexList& input_spikes);
    /// The first `count` experts of the stable ranking of scores_.
    IndexList rank_experts(Index count) const;
    /// Whether lines keep their low experts in a dense part.
    bool dense() const noexcept { return num_experts_ <= RouterLine::dense_limit; }
    /// Sets expert e of `line` to w (the line has no weight for e yet).
    void insert(RouterLine& line, Index e, float w) const;

    std::vector<RouterLine> weights_;
    FloatList thresholds_;
    Index num_experts_;
    Index top_k_;
    // Per-call scratch, kept to avoid an allocation per routed token.
    FloatList scores_;
    WinnerSet winner_set_;
};

}  // namespace orvela::routing
