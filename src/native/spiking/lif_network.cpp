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
        if (next / 64 >= flags_.size()) flags_.push_back(0);
        slots_.insert(i, next, std::max(expected_neurons, next + 1));
    } catch (...) {
        potentials_.resize(std::min(potentials_.size(), next));
        neurons_.resize(std::min(neurons_.size(), next));
        throw;
    }
    return next;
}

void LIFNetwork::find_spiked(const IndexList& input_spikes) {
    const std::size_t n = input_spikes.size();
    const std::size_t expected = potentials_.size() + n;
    const Index* const in = input_spikes.data();
    for (std::size_t k = 0; k < n; ++k) {
        // Spiked neurons are scattered over the tables: fetch the table entry
        // of a later spike, and the potential of a nearer one, ahead of use.
        if (k + 2 * lookahead < n && slots_.covers(in[k + 2 * lookahead])) {
            __builtin_prefetch(slots_.entry(in[k + 2 * lookahead]));
        }
        if (k + lookahead < n) {
            if (const std::uint32_t ahead = slots_.direct(in[k + lookahead]); ahead != SlotIndex::absent) {
                __builtin_prefetch(&potentials_[ahead], 1);
            }
        }
        std::size_t slot = slots_.direct(in[k]);
        if (slot == SlotIndex::absent) slot = find_or_add(in[k], expected);
        flags_[slot / 64] |= std::uint64_t{1} << (slot % 64);
        spiked_.push_back({slot, k});  // reserved: cannot fail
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
            if (flagged(slot)) continue;
            out.values.push_back(neurons_[slot]);
            out.positions.push_back(PickedIndices::not_picked);
            p[slot] = 0.0f;
        }
    }
}

void LIFNetwork::integrate_and_fire(const IndexList& input_spikes, PickedIndices& out) {
    float* const p = potentials_.data();
    // Every unit in input order: a neuron named k times gets k additions.
    for (const Spike& s : spiked_) p[s.slot] = p[s.slot] + 1.0f;
    // Each spiked neuron is tested once, at its first spike; its flag goes.
    const float threshold = threshold_;
    for (const Spike& s : spiked_) {
        std::uint64_t& word = flags_[s.slot / 64];
        const std::uint64_t bit = std::uint64_t{1} << (s.slot % 64);
        if ((word & bit) == 0) continue;
        word &= ~bit;
        if (p[s.slot] >= threshold) {
            out.values.push_back(input_spikes[s.at]);
            out.positions.push_back(s.at < PickedIndices::not_picked ? static_cast<std::uint32_t>(s.at)
                                                                     : PickedIndices::not_picked);
            p[s.slot] = 0.0f;
        }
    }
    spiked_.clear();
}

void LIFNetwork::drop_spikes() noexcept {
    for (const Spike& s : spiked_) flags_[s.slot / 64] = 0;
    spiked_.clear();
}

PickedIndices LIFNetwork::forward_picked(const IndexList& input_spikes) {
    PickedIndices out;
    out.values.reserve(input_spikes.size());
    out.positions.reserve(input_spikes.size());
    spiked_.reserve(input_spikes.size());
    const std::size_t stored = potentials_.size();  // neurons created in this step do not leak in it
    try {
        find_spiked(input_spikes);
        leak_and_fire(stored, out);
        integrate_and_fire(input_spikes, out);
    } catch (...) {
        // Only an allocation can fail; no flag may outlive the step.
        drop_spikes();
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
    flags_.clear();
    spiked_.clear();
}

}  // namespace orvela::spiking
