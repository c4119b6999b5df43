#include "spiking/lif_network.hpp"

namespace orvela::spiking {

IndexList LIFNetwork::forward(const IndexList& input_spikes) {
    for (auto& [neuron, potential] : potentials_) potential = decay_rate_ * potential;
    for (Index i : input_spikes) potentials_[i] += 1.0f;

    IndexList fired;
    for (auto& [neuron, potential] : potentials_) {
        if (potential >= threshold_) {
            fired.push_back(neuron);
            potential = 0.0f;
        }
    }
    return fired;
}

}  // namespace orvela::spiking
