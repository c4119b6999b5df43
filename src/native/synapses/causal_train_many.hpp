// Many CausalSynapses training steps over a stream of spike lists.
//
// The stream is a sequence of spike lists held flat (list s is
// spikes[offsets[s] .. offsets[s + 1])), oldest first, and one next token per
// step. Step k trains with the history of lists k, k - 1, ..., k - depth + 1
// (list k most recent, at delay 0; lists before 0 do not exist) toward
// next_tokens[k]. A token stream t_0 .. t_n is the stream of its tokens as
// one-token lists with next_tokens t_1 .. t_n: step k predicts t_(k+1) from
// t_k, t_(k-1), ...
#pragma once

#include <span>

#include "common/ragged.hpp"
#include "synapses/causal_synapses.hpp"

namespace orvela::synapses {

/// Every step, in order: the same state as that sequence of train_step calls.
/// `next_tokens` may not outnumber the lists; `depth` bounds the history
/// (delays beyond max_delay are ignored as in train_step). Delays are
/// independent tables, trained side by side on the thread pool.
void causal_train_many(CausalSynapses& synapses, Ragged<Index> spikes, std::span<const Index> next_tokens,
                       float learning_rate, Index depth);

}  // namespace orvela::synapses
