#include "synapses/reward_modulated_stdp.hpp"

#include "common/kernel_error.hpp"

namespace orvela::synapses {

RewardModulatedSTDP::RewardModulatedSTDP(Index, float trace_decay) : trace_decay_(trace_decay) {}
void RewardModulatedSTDP::update_trace(const IndexList&, const IndexList&) { throw KernelError("not implemented"); }
void RewardModulatedSTDP::apply_reward(float, float) { throw KernelError("not implemented"); }

}  // namespace orvela::synapses
