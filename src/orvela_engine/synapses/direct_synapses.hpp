// Direct synapse builder: delayed token-to-token synapses from a corpus.
//
// For every token and every later token at most `context_window` positions
// after it, a synapse runs from the earlier (pre) to the later (post) token
// with their distance as its delay, weighted by
// pair count / sqrt(count(pre) * count(post)). One counting pass, one
// weighting pass, no state between calls.
#pragma once

#include "common/types.hpp"

namespace orvela::synapses {

/// delay -> pre token -> post token -> weight, returned to Python as nested dicts.
using DirectSynapses = DictItems<Index, DictItems<Index, DictItems<Index, float>>>;

/// Builds the delay tables of `tokens` for delays 1 to `context_window`; no
/// level of the result is ever empty and key orders carry no meaning.
DirectSynapses build_direct_synapses(const IndexList& tokens, Index context_window);

}  // namespace orvela::synapses
