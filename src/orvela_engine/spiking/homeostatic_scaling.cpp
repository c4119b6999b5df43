/*
 * Throws KernelError on every call, so callers never receive scaled weight maps.
 */
#include "spiking/homeostatic_scaling.hpp"

#include "common/kernel_error.hpp"

namespace orvela::spiking {

WeightMaps apply_homeostatic_scaling(WeightMaps, const FloatList&, float, float) {
    throw KernelError("not implemented");
}

}  // namespace orvela::spiking
