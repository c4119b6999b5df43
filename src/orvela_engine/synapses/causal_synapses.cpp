#include "synapses/causal_synapses.hpp"

#include "common/kernel_error.hpp"

namespace orvela::synapses {

CausalSynapses::CausalSynapses(Index max_delay) : max_delay_(max_delay) {}
void CausalSynapses::train_step(const IndexLists&, Index, float) { throw KernelError("not implemented"); }
WeightMap CausalSynapses::calculate_potentials(const IndexLists&) const { throw KernelError("not implemented"); }
WeightMap CausalSynapses::get_token_fan_in() const { throw KernelError("not implemented"); }
std::pair<IndexList, float> CausalSynapses::predict_and_learn(const IndexLists&, const IndexList&, float, float) {
    throw KernelError("not implemented");
}

}  // namespace orvela::synapses
