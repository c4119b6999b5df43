#include "spiking/lif_network.hpp"

namespace orvela::spiking {

IndexList LIFNetwork::forward(const IndexList& input_spikes) {
    const float decay = decay_rate_;
    for (float& p : potentials_) p = decay * p;

    for (const Index i : input_spikes) {
        const auto [it, inserted] = slots_.try_emplace(i, potentials_.size());
        if (inserted) {
            potentials_.push_back(0.0f);
            neurons_.push_back(i);
        }
        float& p = potentials_[it->second];
        p = p + 1.0f;
    }

    IndexList fired;
    const float threshold = threshold_;
    const std::size_t n = potentials_.size();
    for (std::size_t slot = 0; slot < n; ++slot) {
        if (potentials_[slot] >= threshold) {
            fired.push_back(neurons_[slot]);
            potentials_[slot] = 0.0f;
        }
    }
    return fired;
}

void LIFNetwork::reset() noexcept {
    slots_.clear();
    potentials_.clear();
    neurons_.clear();
}

}  // namespace orvela::spiking
