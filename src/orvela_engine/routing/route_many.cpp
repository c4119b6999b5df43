/*
 * Routes a batch of spike lists in order with learning on, so each step is scored with the
 * thresholds and weights its predecessors left behind.
 */
#include "routing/route_many.hpp"

namespace orvela::routing {

RoutedSteps route_and_update_many(SpikeWTARouter& router, Ragged<Index> spikes, float lr) {
    check_offsets(spikes.offsets, spikes.values.size(), "offsets");
    RoutedSteps out;
    out.offsets.reserve(spikes.size() + 1);
    out.offsets.push_back(0);
    IndexList input;
    for (std::size_t s = 0; s < spikes.size(); ++s) {
        assign_list(input, spikes[s]);
        const IndexList winners = router.route(input, true);
        router.update_weights(input, winners, lr);
        out.winners.insert(out.winners.end(), winners.begin(), winners.end());
        // Step s owns winners[offsets[s]] up to, not including, winners[offsets[s + 1]]; no
        // winners repeats the offset.
        out.offsets.push_back(static_cast<std::int64_t>(out.winners.size()));
    }
    return out;
}

}  // namespace orvela::routing
