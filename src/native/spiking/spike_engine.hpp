// SpikeEngine: leaky propagation through a sparse synapse table, with STDP.
//
// Rows are loaded by the caller (row r = synapses leaving neuron r); targets
// are unbounded indices. A neuron gets a potential at its first input and
// keeps it, also at 0.0 after firing, until reset_potentials(); potentials
// are stored densely in order of creation (found through a SlotIndex), so the
// leak and the threshold test are plain passes over an array. Each synapse
// keeps its target's slot (source_row.hpp), so accumulating an active row
// touches only the row and the potentials. propagate() fires the strongest
// neurons at or above a threshold; apply_stdp() potentiates, depresses,
// prunes and grows synapses.
#pragma once

#include "common/slot_index.hpp"
#include "common/state_access.hpp"
#include "common/types.hpp"
#include "spiking/source_row.hpp"

namespace orvela::spiking {

class SpikeEngine {
    friend struct checkpoint::StateCodec<SpikeEngine>;

public:
    explicit SpikeEngine(float decay_rate);

    void set_weights(WeightMaps weights);
    const SourceRows& get_weights() const;
    void reset_potentials();
    IndexList propagate(const IndexList& active_spikes, float threshold, Index max_spikes);
    void apply_stdp(const IndexList& pre_spikes, const IndexList& post_spikes, float lr);
    void normalize_weights(float max_weight);

private:
    /// A neuron at or above the threshold. Candidates are collected in slot
    /// order, so ordering by (key, slot) is strongest first with ties in
    /// collection order: a strict total order whose sorted prefix equals a
    /// stable sort's.
    struct Candidate {
        std::uint32_t key;  ///< the potential's descending_key
        std::size_t slot;
        friend bool operator<(const Candidate& a, const Candidate& b) noexcept {
            return a.key != b.key ? a.key < b.key : a.slot < b.slot;
        }
    };

    /// The slot of target t when the direct table has none: found, or new
    /// with potential 0.0.
    std::size_t find_or_add(Index t);
    /// Adds `row` to the potentials, creating the missing ones, and records
    /// each synapse's slot for the current generation.
    void resolve_and_add(SourceRow& row);
    /// Orders the candidates strongest first (ties by slot) at least in
    /// their first `keep` places and returns them.
    const Candidate* rank(std::size_t keep);
    /// From this many candidates on, ranking is a radix sort.
    static constexpr std::size_t kRadixFrom = 64;
    /// Start loading the record of row s, or the first lines of its
    /// synapses (when s is a row).
    void prefetch_head(Index s) const noexcept;
    void prefetch_row(Index s) const noexcept;
    static constexpr std::size_t kHeadAhead = 8;
    static constexpr std::size_t kRowAhead = 4;
    static constexpr std::size_t kRowPrefetchBytes = 1024;
    /// Appends the synapse (t, w) to `row`, t not being in it yet.
    void append(SourceRow& row, Index t, float w);
    /// apply_stdp over the rows of `pre_spikes`; `post` tests membership of
    /// the post set and marks the members a row already has.
    template <class PostSet>
    void learn(const IndexList& pre_spikes, const IndexList& post_spikes, float lr, PostSet& post);

    SourceRows rows_;
    std::uint64_t epoch_ = 1;            ///< potential generation, advanced by reset_potentials
    SlotIndex slots_;                    ///< target index -> slot
    std::vector<float> potentials_;      ///< by slot
    IndexList neurons_;                  ///< target index of each slot
    std::vector<Candidate> candidates_;  // scratch, kept to reuse its capacity
    std::vector<Candidate> radix_scratch_;  // scratch of rank()
    std::vector<std::uint64_t> post_bits_;  ///< scratch: the post set as a bitmap, all clear between calls
    std::vector<std::uint64_t> seen_bits_;  ///< scratch: post members found in the current row, likewise
    HashMap<Index, bool> post_seen_;     ///< scratch: post set -> found in the current row, for large indices
    float decay_rate_;
};

}  // namespace orvela::spiking
