// Many routing steps with learning in one call, as flat arrays.
#pragma once

#include "common/ragged.hpp"
#include "routing/spike_wta_router.hpp"

namespace orvela::routing {

/// Step s chose winners[offsets[s] .. offsets[s + 1]), best first.
struct RoutedSteps {
    Offsets offsets;
    ArrayBuffer<Index> winners;
};

/// Per list x of `spikes` (checked), in order: winners = route(x, true), then
/// update_weights(x, winners, lr). The same state and winners as those calls;
/// a router with too few thresholds fails at the first step, unchanged.
RoutedSteps route_and_update_many(SpikeWTARouter& router, Ragged<Index> spikes, float lr);

}  // namespace orvela::routing
