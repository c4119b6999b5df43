/*
 * Multiplies the weights of each row that has a firing rate by one factor per row, then clamps
 * them to [0, 5].
 */
#include "spiking/homeostatic_scaling.hpp"

#include "common/interrupt.hpp"
#include "common/map_walk.hpp"

namespace orvela::spiking {

namespace {
constexpr float kFloor = 0.0f;
constexpr float kCap = 5.0f;
}  // namespace

WeightMaps apply_homeostatic_scaling(WeightMaps weights, const FloatList& firing_rates,
                                     float target_rate, float learning_rate) {
    // Rows beyond the last rate keep their weights; surplus rates are ignored.
    const std::size_t n = firing_rates.size() < weights.size() ? firing_rates.size()
                                                               : weights.size();
    InterruptCountdown countdown;
    for (std::size_t i = 0; i < n; ++i) {
        WeightMap& row = weights[i];
        // The extra 1 makes empty rows count as work too.
        countdown.interruption_point(1 + row.size());
        if (row.empty()) continue;
        const float d = target_rate - firing_rates[i];
        const float p = learning_rate * d;
        // Target 0.5, rate 0.1 and learning rate 0.1 give 1.04, so weight 2 becomes 2.08.
        const float factor = p + 1.0f;
        visit_entries(row, [factor](Index, float& weight) {
            float w = factor * weight;
            // Floor first, then cap; a NaN product fails both tests and stays NaN.
            if (w < kFloor) w = kFloor;
            if (w > kCap) w = kCap;
            weight = w;
        });
    }
    return weights;
}

}  // namespace orvela::spiking
