/*
 * Steps the caller's layer through the spike lists, carrying its potentials between steps.
 */
#include "spiking/lif_run.hpp"

namespace orvela::spiking {

LIFRun lif_run(LIFNetwork& layer, Ragged<Index> spikes) {
    LIFRun out;
    run_steps(spikes, out.offsets, out.fired, [&](const IndexList& input) { return layer.forward(input); });
    return out;
}

}  // namespace orvela::spiking
