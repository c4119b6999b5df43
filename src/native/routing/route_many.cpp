/*
 * Runs the route-and-learn steps in sequence, so the weights and thresholds changed by one list
 * already shape the next list's winners.
 */
#include "routing/route_many.hpp"

namespace orvela::routing {

RoutedSteps route_and_update_many(SpikeWTARouter& router, Ragged<Index> spikes, float lr) {
    RoutedSteps out;
    run_steps(spikes, out.offsets, out.winners, [&](const IndexList& input) {
        IndexList winners = router.route(input, true);
        router.update_weights(input, winners, lr);
        return winners;
    });
    return out;
}

}  // namespace orvela::routing
