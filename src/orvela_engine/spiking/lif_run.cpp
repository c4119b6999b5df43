/*
 * Feeds each row of a ragged spike list to the layer as one step, in order and without a reset, so
 * potentials carry over; step s fired offsets[s] up to offsets[s+1].
 */
#include "spiking/lif_run.hpp"

namespace orvela::spiking {

LIFRun lif_run(LIFNetwork& layer, Ragged<Index> spikes) {
    check_offsets(spikes.offsets, spikes.values.size(), "offsets");
    LIFRun out;
    out.offsets.reserve(spikes.size() + 1);
    out.offsets.push_back(0);
    IndexList input;
    for (std::size_t s = 0; s < spikes.size(); ++s) {
        assign_list(input, spikes[s]);
        const IndexList fired = layer.forward(input);
        out.fired.insert(out.fired.end(), fired.begin(), fired.end());
        out.offsets.push_back(static_cast<std::int64_t>(out.fired.size()));
    }
    return out;
}

}  // namespace orvela::spiking
