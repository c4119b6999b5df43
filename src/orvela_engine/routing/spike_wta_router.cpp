#include "routing/spike_wta_router.hpp"

#include "common/kernel_error.hpp"

namespace orvela::routing {

SpikeWTARouter::SpikeWTARouter(Index, Index, Index) {}
void SpikeWTARouter::set_weights(WeightMaps) { throw KernelError("not implemented"); }
const WeightMaps& SpikeWTARouter::get_weights() const { return weights_; }
const FloatList& SpikeWTARouter::get_thresholds() const { return thresholds_; }
void SpikeWTARouter::set_thresholds(FloatList) { throw KernelError("not implemented"); }
IndexList SpikeWTARouter::route(const IndexList&, bool) { throw KernelError("not implemented"); }
void SpikeWTARouter::update_weights(const IndexList&, const IndexList&, float) { throw KernelError("not implemented"); }
void SpikeWTARouter::decay_weights(float) { throw KernelError("not implemented"); }

}  // namespace orvela::routing
