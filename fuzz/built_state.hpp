// A small state of one of the six classes, built by a few kernel calls from
// fuzz input: the starting point of the targets that mutate what a real
// instance writes (records, named arrays).
#pragma once

#include "fuzz_input.hpp"
#include "routing/spike_wta_router.hpp"
#include "sdr/sdr_memory.hpp"
#include "spiking/lif_network.hpp"
#include "spiking/spike_engine.hpp"
#include "synapses/causal_synapses.hpp"
#include "synapses/reward_modulated_stdp.hpp"

namespace orvela::fuzz {

/// Builds one instance, picked and shaped by `in`, and returns `take(instance)`.
template <class Take>
auto with_built_state(Input& in, Take&& take) {
    switch (in.below(6)) {
        case 0: {
            spiking::SpikeEngine s(in.real());
            WeightMaps rows(in.below(4));
            for (WeightMap& row : rows) {
                for (const auto& [t, w] : in.entries(4, 12)) row[t] = w;
            }
            s.set_weights(rows);
            s.propagate(in.indices(4, 4), in.real(), in.below(4));
            return take(s);
        }
        case 1: {
            routing::SpikeWTARouter s(in.below(4), in.below(6), in.below(4));
            s.update_weights(in.indices(4, 4), in.indices(3, 8), in.real());
            if (in.one_in(3)) s.set_thresholds(in.reals(6));
            return take(s);
        }
        case 2: {
            spiking::LIFNetwork s(in.real(), in.real());
            s.forward(in.indices(6, 30));
            return take(s);
        }
        case 3: {
            synapses::CausalSynapses s(in.below(4));
            s.train_step(in.index_lists(3, 3, 10), in.index(10), in.real());
            s.train_step(in.index_lists(3, 3, 10), in.index(10), in.real());
            return take(s);
        }
        case 4: {
            sdr::ScalableSDRMemory s(in.real());
            for (std::size_t k = in.below(4); k > 0; --k) s.add_memory(in.index(4), in.indices(5, 20));
            return take(s);
        }
        default: {
            synapses::RewardModulatedSTDP s(in.below(4), in.real());
            s.update_trace(in.indices(3, 4), in.indices(3, 10));
            s.apply_reward(in.real(), in.real());
            s.update_trace(in.indices(3, 4), in.indices(3, 10));
            return take(s);
        }
    }
}

}  // namespace orvela::fuzz
