// Many LIFNetwork steps in one call, spikes and firings as flat arrays.
#pragma once

#include "common/ragged.hpp"
#include "spiking/lif_network.hpp"

namespace orvela::spiking {

/// Step s fired fired[offsets[s] .. offsets[s + 1]), in forward's order.
struct LIFRun {
    Offsets offsets;
    ArrayBuffer<Index> fired;
};

/// One forward per list of `spikes` (checked), in order: the same state and
/// firings as that sequence of forward calls.
LIFRun lif_run(LIFNetwork& layer, Ragged<Index> spikes);

}  // namespace orvela::spiking
