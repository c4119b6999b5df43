#include "spiking/lif_network.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/map_walk.hpp"

namespace orvela::spiking {
namespace {
/// The direct table may hold this many entries per stored neuron (and at
/// least `direct_floor` entries), which bounds its memory.
constexpr std::size_t direct_per_neuron = 8;
constexpr std::size_t direct_floor = std::size_t{1} << 16;
}  // namespace

void LIFNetwork::grow_direct(Index i) {
    const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(i) + 1, 2 * direct_.size());
    direct_.resize(size, absent);
    update_entries(hashed_, [this, size](Index neuron, std::size_t slot) {
        if (neuron >= size) return false;
        direct_[static_cast<std::size_t>(neuron)] = static_cast<std::uint32_t>(slot);
        return true;
    });
}

std::size_t LIFNetwork::slot_of(Index i, std::size_t expected_neurons) {
    const std::size_t next = potentials_.size();
    const std::size_t limit = std::max(direct_floor, direct_per_neuron * expected_neurons);
    if (i >= direct_.size() && i < limit && next < absent) grow_direct(i);
    if (i < direct_.size()) {
        std::uint32_t& slot = direct_[static_cast<std::size_t>(i)];
        if (slot != absent) return slot;
        slot = static_cast<std::uint32_t>(next);
    } else {
        const auto [it, inserted] = hashed_.try_emplace(i, next);
        if (!inserted) return it->second;
    }
    potentials_.push_back(0.0f);
    neurons_.push_back(i);
    return next;
}

IndexList LIFNetwork::forward(const IndexList& input_spikes) {
    const float decay = decay_rate_;
    for (float& p : potentials_) p = decay * p;

    const std::size_t expected = potentials_.size() + input_spikes.size();
    for (const Index i : input_spikes) {
        float& p = potentials_[slot_of(i, expected)];
        p = p + 1.0f;
    }

    IndexList fired;
    const float threshold = threshold_;
    const std::size_t n = potentials_.size();
    float* p = potentials_.data();
    std::size_t slot = 0;
#if defined(__SSE2__)
    // Most neurons stay below the threshold: test four at a time. The
    // ordered comparison is false for NaN, as the scalar one is.
    const __m128 bound = _mm_set1_ps(threshold);
    for (; slot + 4 <= n; slot += 4) {
        int mask = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(p + slot), bound));
        for (; mask != 0; mask &= mask - 1) {
            const std::size_t s = slot + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            fired.push_back(neurons_[s]);
            p[s] = 0.0f;
        }
    }
#endif
    for (; slot < n; ++slot) {
        if (p[slot] >= threshold) {
            fired.push_back(neurons_[slot]);
            p[slot] = 0.0f;
        }
    }
    return fired;
}

void LIFNetwork::reset() noexcept {
    std::fill(direct_.begin(), direct_.end(), absent);
    hashed_.clear();
    potentials_.clear();
    neurons_.clear();
}

}  // namespace orvela::spiking
