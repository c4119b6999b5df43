#include "spiking/lif_network.hpp"

#include <algorithm>

#include "common/dense_scan.hpp"

namespace orvela::spiking {
namespace {
/// How many spikes ahead the scattered table entries are prefetched.
constexpr std::size_t lookahead = 8;
}  // namespace

std::size_t LIFNetwork::find_or_add(Index i, std::size_t expected_neurons) {
    if (const std::size_t slot = slots_.find(i); slot != SlotIndex::npos) return slot;
    // A new neuron: its storage first, then its index entry, so a failed
    // allocation leaves every table as it was.
    const std::size_t next = potentials_.size();
    try {
        potentials_.push_back(0.0f);
        neurons_.push_back(i);
        spikes_.push_back({0, 0});
        slots_.insert(i, next, std::max(expected_neurons, next + 1));
    } catch (...) {
        potentials_.resize(std::min(potentials_.size(), next));
        neurons_.resize(std::min(neurons_.size(), next));
        spikes_.resize(std::min(spikes_.size(), next));
        throw;
    }
    return next;
}

void LIFNetwork::count_spikes(const IndexList& input_spikes) {
    const std::size_t n = input_spikes.size();
    const std::size_t expected = potentials_.size() + n;
    const Index* const in = input_spikes.data();
    for (std::size_t k = 0; k < n; ++k) {
        // Spiked neurons are scattered over the tables: fetch the table entry
        // of a later spike, and the counter of a nearer one, ahead of use.
        if (k + 2 * lookahead < n && slots_.covers(in[k + 2 * lookahead])) {
            __builtin_prefetch(slots_.entry(in[k + 2 * lookahead]));
        }
        if (k + lookahead < n) {
            if (const std::uint32_t ahead = slots_.direct(in[k + lookahead]); ahead != SlotIndex::absent) {
                __builtin_prefetch(&spikes_[ahead], 1);
            }
        }
        std::size_t slot = slots_.direct(in[k]);
        if (slot == SlotIndex::absent) slot = find_or_add(in[k], expected);
        Spikes& s = spikes_[slot];
        if (s.count == 0) spiked_.push_back(static_cast<std::uint32_t>(slot));
        // Past 2^32 - 1 further units cannot change a 32-bit potential: by
        // then repeated +1.0 has reached a value it leaves unchanged.
        if (s.count != UINT32_MAX) ++s.count;
        s.at = k < PickedIndices::not_picked ? static_cast<std::uint32_t>(k) : PickedIndices::not_picked;
    }
}

void LIFNetwork::leak_and_fire(std::size_t stored, PickedIndices& out) {
    float* const p = potentials_.data();
    std::uint32_t hits[scan_chunk];
    for (std::size_t base = 0; base < stored; base += scan_chunk) {
        const std::size_t count =
            scale_and_scan(p + base, std::min(scan_chunk, stored - base), decay_rate_, threshold_, hits);
        // A potential that reaches the threshold here fires now only if it
        // received no spike; a spiked one is integrated and tested afterwards.
        for (std::size_t h = 0; h < count; ++h) {
            const std::size_t slot = base + hits[h];
            if (spikes_[slot].count != 0) continue;
            out.values.push_back(neurons_[slot]);
            out.positions.push_back(PickedIndices::not_picked);
            p[slot] = 0.0f;
        }
    }
}

void LIFNetwork::integrate_and_fire(PickedIndices& out) {
    const float threshold = threshold_;
    const std::size_t n = spiked_.size();
    for (std::size_t j = 0; j < n; ++j) {
        if (j + lookahead < n) {
            __builtin_prefetch(&spikes_[spiked_[j + lookahead]], 1);
            __builtin_prefetch(&potentials_[spiked_[j + lookahead]], 1);
            __builtin_prefetch(&neurons_[spiked_[j + lookahead]]);
        }
        const std::uint32_t slot = spiked_[j];
        Spikes& s = spikes_[slot];
        float x = potentials_[slot];
        for (std::uint32_t u = 0; u < s.count; ++u) {
            const float y = x + 1.0f;
            if (y == x) break;  // a fixed point: the remaining units change nothing
            x = y;
        }
        s.count = 0;
        if (x >= threshold) {
            out.values.push_back(neurons_[slot]);
            out.positions.push_back(s.at);
            x = 0.0f;
        }
        potentials_[slot] = x;
    }
    spiked_.clear();
}

PickedIndices LIFNetwork::forward_picked(const IndexList& input_spikes) {
    PickedIndices out;
    out.values.reserve(input_spikes.size());
    out.positions.reserve(input_spikes.size());
    const std::size_t stored = potentials_.size();  // neurons created in this step do not leak in it
    try {
        spiked_.reserve(input_spikes.size());
        count_spikes(input_spikes);
        leak_and_fire(stored, out);
        integrate_and_fire(out);
    } catch (...) {
        // Only an allocation can fail; no spike count may outlive the step.
        for (const std::uint32_t slot : spiked_) spikes_[slot].count = 0;
        spiked_.clear();
        throw;
    }
    return out;
}

IndexList LIFNetwork::forward(const IndexList& input_spikes) {
    return std::move(forward_picked(input_spikes).values);
}

void LIFNetwork::reset() noexcept {
    slots_.clear();
    potentials_.clear();
    neurons_.clear();
    spikes_.clear();
    spiked_.clear();
}

}  // namespace orvela::spiking
