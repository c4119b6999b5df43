// Homeostatic scaling: rescale each neuron's weights toward a target rate.
#pragma once

#include "common/types.hpp"

namespace orvela::spiking {

WeightMaps apply_homeostatic_scaling(WeightMaps weights, const FloatList& firing_rates,
                                     float target_rate, float learning_rate);

}  // namespace orvela::spiking
