// Direct synapse builder: delayed token-to-token synapses from a corpus.
#pragma once

#include "common/types.hpp"

namespace orvela::synapses {

/// delay -> pre token -> post token -> weight, returned to Python as nested dicts.
using DirectSynapses = DictItems<Index, DictItems<Index, DictItems<Index, float>>>;

DirectSynapses build_direct_synapses(const IndexList& tokens, Index context_window);

}  // namespace orvela::synapses
