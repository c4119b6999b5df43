#include "spiking/spike_engine.hpp"

#include "common/kernel_error.hpp"

namespace orvela::spiking {

SpikeEngine::SpikeEngine(float decay_rate) : decay_rate_(decay_rate) {}
void SpikeEngine::set_weights(WeightMaps) { throw KernelError("not implemented"); }
const WeightMaps& SpikeEngine::get_weights() const { throw KernelError("not implemented"); }
void SpikeEngine::reset_potentials() { throw KernelError("not implemented"); }
IndexList SpikeEngine::propagate(const IndexList&, float, Index) { throw KernelError("not implemented"); }
void SpikeEngine::apply_stdp(const IndexList&, const IndexList&, float) { throw KernelError("not implemented"); }
void SpikeEngine::normalize_weights(float) { throw KernelError("not implemented"); }

}  // namespace orvela::spiking
