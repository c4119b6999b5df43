// CausalSynapses: delayed token-to-token synapses learned from spike histories.
//
// Table d holds the synapses of delay d (pre token -> post token -> weight);
// all max_delay + 1 tables exist from construction and entries are never
// removed. A spike history lists the tokens that spiked at each delay, delay 0
// first; elements beyond max_delay are ignored. train_step strengthens every
// history token toward the next token and decays its rivals; predict_and_learn
// predicts from the summed potentials and strengthens toward what it missed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/seeded_hash.hpp"
#include "common/state_access.hpp"
#include "common/types.hpp"
#include "synapses/post_map.hpp"

namespace orvela::synapses {

class CausalSynapses {
    friend struct checkpoint::StateCodec<CausalSynapses>;

public:
    /// Pre token -> its post map, for one delay.
    using Table = HashMap<Index, PostMap>;

    explicit CausalSynapses(Index max_delay);

    void train_step(const IndexLists& spike_history, Index next_token, float learning_rate);
    /// The part of a train_step at delay d (at most max_delay()), whose spike
    /// list is `pres`. It touches table d alone, so different delays may be
    /// trained at once on different threads.
    void train_delay(std::size_t d, std::span<const Index> pres, Index next_token, float learning_rate);
    Index max_delay() const noexcept { return tables_.size() - 1; }
    WeightMap calculate_potentials(const IndexLists& spike_history) const;
    WeightMap get_token_fan_in() const;
    std::pair<IndexList, float> predict_and_learn(const IndexLists& spike_history,
                                                  const IndexList& actual_next_spikes,
                                                  float learning_rate, float threshold);

private:
    /// Number of history elements a walk visits.
    std::size_t walk_length(const IndexLists& spike_history) const;
    /// Calls f(potential factor, post map) for every history token that has
    /// a post map at a visited delay: delays ascending, tokens in list order.
    template <class F>
    void for_each_post_map(const IndexLists& spike_history, F&& f) const;

    // The passes of predict_and_learn, each working on scratch_.
    struct Visit;
    /// Keeps the distinct actual tokens, ascending, and their hashes;
    /// returns their count.
    std::size_t gather_actual(const IndexList& actual_next_spikes);
    /// The post map of every history token at a visited delay, in walk
    /// order (null where it has none).
    void find_rows(const IndexLists& spike_history, std::size_t steps);
    /// Notes every found row's size and starts the look-up of the first
    /// actual token in it, loading ahead for all rows at once.
    void probe_rows();
    /// Sums the actual tokens' potentials over the rows, keeping where each
    /// sits in each row when `keep_positions`.
    void sum_potentials(bool keep_positions);
    /// The actual tokens not predicted at `threshold`, ascending (their
    /// places go to scratch_.missed_at).
    IndexList collect_missed(float threshold);
    /// Strengthens every history token at a trained delay toward each
    /// missed token.
    void learn_missed(const IndexLists& spike_history, std::size_t steps, float learning_rate,
                      bool keep_positions);
    /// Gives every spike of delay d a post map and points `at` (their
    /// visits) at them all.
    void insert_absent_rows(std::size_t d, const IndexList& spikes, Visit* at);

    /// predict_and_learn keeps per-(history token, actual token) positions
    /// for its learning pass up to this many.
    static constexpr std::size_t kMaxKeptPositions = std::size_t{1} << 16;

    /// A history token's post map (null if it has none), its delay's
    /// potential factor, its size when the potentials were summed, and the
    /// start of the look-up of the first actual token in it.
    struct Visit {
        PostMap* row = nullptr;
        float factor = 0.0f;
        std::uint32_t size = 0;
        PostMap::Probe probed;
    };

    /// Working memory of predict_and_learn, kept between calls.
    struct Scratch {
        IndexList tokens;                       // distinct actual tokens, ascending
        std::vector<std::uint64_t> hashes;      // per token, under post_hash_
        FloatList potentials;                   // per token
        std::vector<char> reached;              // per token: some synapse reached it
        std::vector<Visit> visits;              // per history token at a visited delay
        std::vector<std::uint32_t> positions;   // per (history token, actual token)
        std::vector<std::uint32_t> missed_at;   // places in tokens of the missed ones
    };

    std::vector<Table> tables_;  // one per delay 0..max_delay
    SeededHash post_hash_;       // keys the index of every large post map
    Scratch scratch_;
};

}  // namespace orvela::synapses
