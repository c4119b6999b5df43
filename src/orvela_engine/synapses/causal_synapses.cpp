/*
 * Keeps one pre-to-post weight table per delay and pairs element d of a spike history with table
 * d, both to learn and to predict. train_step works on the tables directly, while
 * predict_and_learn runs passes that hand their results on through scratch_: distinct tokens, post
 * map pointers, hashes, sums, misses, then learning. The order of these passes is fixed, since
 * each reads what earlier ones left. Pointers into a table must be found again after an insertion,
 * which learning does delay by delay.
 */
#include "synapses/causal_synapses.hpp"

#include <algorithm>
#include <limits>

#include "common/kernel_error.hpp"
#include "common/map_walk.hpp"

namespace orvela::synapses {
namespace {

/// How much a delay counts: d * -0.08 + 1.0 in float.
float delay_scale(std::size_t d) {
    // Falls below zero between delays 12 (about 0.04) and 13 (about -0.04), so with a positive
    // learning rate nothing is learned from delay 13 on.
    return static_cast<float>(d) * -0.08f + 1.0f;
}

/// Weight of delay d in potentials: the scale, never below 0.1.
float potential_factor(std::size_t d) {
    // The floor takes over at delay 12: delay 11 still counts about 0.12, and everything later
    // 0.1, so synapses at long delays keep a say in predictions.
    const float s = delay_scale(d);
    return s > 0.1f ? s : 0.1f;
}

/// w + eff * (1 - w): moves a weight toward one by the rate eff.
float strengthened(float w, float eff) {
    // From 0.5 with eff 0.2 this gives 0.6; a new synapse at 0.0 becomes eff itself. For eff
    // between 0 and 1 a weight in that range stays in it.
    return w + eff * (1.0f - w);
}

/// Table count for max_delay, refused before anything is allocated when the
/// headers could not be addressed (or max_delay + 1 does not even fit).
std::size_t table_count(Index max_delay) {
    // Adding one to the largest Index would wrap to 0 and pass the capacity check with no tables
    // at all.
    if (max_delay == std::numeric_limits<Index>::max()) throw KernelError("capacity overflow");
    check_capacity<CausalSynapses::Table>(max_delay + 1);
    return static_cast<std::size_t>(max_delay + 1);
}

}  // namespace

CausalSynapses::CausalSynapses(Index max_delay)
    : tables_(table_count(max_delay)) {}

std::size_t CausalSynapses::walk_length(const IndexLists& spike_history) const {
    return std::min(spike_history.size(), tables_.size());
}

void CausalSynapses::train_step(const IndexLists& spike_history, Index next_token, float learning_rate) {
    const std::size_t steps = walk_length(spike_history);
    for (std::size_t d = 0; d < steps; ++d) train_delay(d, spike_history[d], next_token, learning_rate);
}

void CausalSynapses::train_delay(std::size_t d, std::span<const Index> pres, Index next_token,
                                 float learning_rate) {
    const float eff = learning_rate * delay_scale(d);
    if (eff <= 0.0f) return;  // a NaN rate is not skipped
    // Rivals lose one percent of eff: eff 0.5 gives a factor of 0.995.
    const float keep = eff * -0.01f + 1.0f;
    // The hash depends only on the token, so one computation serves every history token of this
    // delay.
    const std::uint64_t next_hash = post_hash_(next_token);
    Table& table = tables_[d];
    for (const Index pre : pres) {
        PostMap& posts = table.try_emplace(pre).first->second;
        std::uint32_t next = posts.find_hashed(next_token, next_hash);
        if (next == PostMap::npos) next = posts.append(next_token, {0.0f}, post_hash_);
        // With eff 0.5, a rival at 0.4 drops to 0.398 while the next token's 0.2 is spared here
        // and then rises to 0.6. A pre token listed twice goes through both steps twice.
        scale_all_but(posts, next, keep);
        float& w = posts.column<0>()[next];
        w = strengthened(w, eff);
    }
}

template <class F>
void CausalSynapses::for_each_post_map(const IndexLists& spike_history, F&& f) const {
    const std::size_t steps = walk_length(spike_history);
    for (std::size_t d = 0; d < steps; ++d) {
        const Table& table = tables_[d];
        if (spike_history[d].empty() || table.empty()) continue;
        const float factor = potential_factor(d);
        // A token repeated at one delay calls f once per occurrence, so its synapses count that
        // many times.
        for (const Index pre : spike_history[d]) {
            const auto found = table.find(pre);
            if (found != table.end()) f(factor, found->second);
        }
    }
}

WeightMap CausalSynapses::calculate_potentials(const IndexLists& spike_history) const {
    WeightMap potentials;
    for_each_post_map(spike_history, [&potentials](float factor, const PostMap& post_map) {
        const Index* posts = post_map.ids();
        const float* weights = post_map.column<0>();
        const std::uint32_t n = post_map.size();
        for (std::uint32_t i = 0; i < n; ++i) {
            float& p = potentials.try_emplace(posts[i], 0.0f).first->second;
            // At delay 2 the factor is 0.84, so a weight of 0.5 adds 0.42. A post token gets an
            // entry even if its sum is zero.
            p = p + factor * weights[i];
        }
    });
    return potentials;
}

WeightMap CausalSynapses::get_token_fan_in() const {
    WeightMap totals;
    for (const Table& table : tables_) {
        visit_entries(table, [&totals](Index, const PostMap& post_map) {
            const Index* posts = post_map.ids();
            const float* weights = post_map.column<0>();
            const std::uint32_t n = post_map.size();
            for (std::uint32_t i = 0; i < n; ++i) {
                float& total = totals.try_emplace(posts[i], 0.0f).first->second;
                // Raw weights are summed over all delays and pre tokens; no delay factor applies
                // here, unlike in the potentials.
                total = weights[i] + total;
            }
        });
    }
    return totals;
}

// predict_and_learn in passes. Only the actual tokens' potentials decide
// anything, so only they are summed, each in the same (delay, history token)
// order as calculate_potentials, which gives the same bits. The distinct
// tokens are kept sorted, which also orders the missed ones.

std::size_t CausalSynapses::gather_actual(const IndexList& actual_next_spikes) {
    IndexList& tokens = scratch_.tokens;
    tokens.assign(actual_next_spikes.begin(), actual_next_spikes.end());
    std::sort(tokens.begin(), tokens.end());
    // unique drops only neighbouring repeats, hence the sort first: 5, 3, 5 becomes 3, 5.
    // sum_potentials also needs the sorted order for its binary search.
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    return tokens.size();
}

void CausalSynapses::find_rows(const IndexLists& spike_history, std::size_t steps) {
    std::size_t occurrences = 0;
    for (std::size_t d = 0; d < steps; ++d) occurrences += spike_history[d].size();
    std::vector<PostMap*>& rows = scratch_.rows;
    // One entry per history occurrence, in walk order; null marks a pre token without a post map
    // at that delay.
    rows.assign(occurrences, nullptr);
    for (std::size_t d = 0, o = 0; d < steps; ++d) {
        Table& table = tables_[d];
        if (table.empty()) {
            // Skipped occurrences still use up their entries, or the pointers of later delays
            // would land on the wrong tokens.
            o += spike_history[d].size();
            continue;
        }
        for (const Index pre : spike_history[d]) {
            if (const auto found = table.find(pre); found != table.end()) rows[o] = &found->second;
            ++o;
        }
    }
}

void CausalSynapses::hash_actual() {
    const IndexList& tokens = scratch_.tokens;
    std::vector<std::uint64_t>& hashes = scratch_.hashes;
    hashes.resize(tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) hashes[k] = post_hash_(tokens[k]);
}

void CausalSynapses::sum_potentials(const IndexLists& spike_history, std::size_t steps, bool keep_positions) {
    const std::size_t token_count = scratch_.tokens.size();
    scratch_.potentials.assign(token_count, 0.0f);
    scratch_.reached.assign(token_count, 0);
    // One row per occurrence with a column per actual token; npos stands for a token not found
    // there.
    scratch_.positions.assign(keep_positions ? scratch_.rows.size() * token_count : 0, PostMap::npos);
    // Plain pointers: the stores below (a char among them) cannot move them.
    const Index* const tokens = scratch_.tokens.data();
    const Index* const tokens_end = tokens + token_count;
    const std::uint64_t* const hashes = scratch_.hashes.data();
    PostMap* const* const rows = scratch_.rows.data();
    std::uint32_t* const positions = scratch_.positions.data();
    float* const potentials = scratch_.potentials.data();
    char* const reached = scratch_.reached.data();
    std::size_t o = 0;  // occurrence: index into rows, in walk order
    for (std::size_t d = 0; d < steps; ++d) {
        const float factor = potential_factor(d);
        for (std::size_t j = 0; j < spike_history[d].size(); ++j, ++o) {
            const PostMap* posts = rows[o];
            if (posts == nullptr) continue;
            const Index* ids = posts->ids();
            const float* weights = posts->column<0>();
            // With 3 tokens, occurrence 2 owns cells 6 to 8.
            std::uint32_t* kept = keep_positions ? positions + o * token_count : nullptr;
            const auto add = [&](std::size_t k, std::uint32_t i) {
                if (kept != nullptr) kept[k] = i;
                potentials[k] = potentials[k] + factor * weights[i];
                reached[k] = 1;
            };
            // Each actual token meets each post map at most once: walk the smaller side.
            const std::uint32_t n = posts->size();
            // Either branch adds at most once per token for this post map, so the choice changes
            // the cost but not the order in which a token's potential is summed.
            if (n <= token_count) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    const Index* hit = std::lower_bound(tokens, tokens_end, ids[i]);
                    if (hit != tokens_end && *hit == ids[i]) add(static_cast<std::size_t>(hit - tokens), i);
                }
            } else {
                for (std::size_t k = 0; k < token_count; ++k) {
                    const std::uint32_t i = posts->find_hashed(tokens[k], hashes[k]);
                    if (i != PostMap::npos) add(k, i);
                }
            }
        }
    }
}

IndexList CausalSynapses::collect_missed(float threshold) {
    const IndexList& tokens = scratch_.tokens;
    IndexList missed;
    std::vector<std::uint32_t>& missed_at = scratch_.missed_at;
    missed_at.clear();
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        // reached tells a token without any synapse from one whose sum is 0.0; otherwise a
        // threshold of zero or less would count both as predicted. The negated test also makes a
        // NaN potential a miss.
        if (!(scratch_.reached[k] && scratch_.potentials[k] >= threshold)) {
            missed.push_back(tokens[k]);
            // Keeps the index into tokens, which also selects the hash and the kept position.
            missed_at.push_back(static_cast<std::uint32_t>(k));
        }
    }
    return missed;
}

void CausalSynapses::insert_absent_rows(std::size_t d, const IndexList& spikes, PostMap** at) {
    // An insertion may move every post map of the table, so this delay's
    // maps are all found again.
    Table& table = tables_[d];
    for (const Index pre : spikes) table.try_emplace(pre);
    for (std::size_t j = 0; j < spikes.size(); ++j) at[j] = &table.find(spikes[j])->second;
}

void CausalSynapses::learn_missed(const IndexLists& spike_history, std::size_t steps, float learning_rate,
                                  bool keep_positions) {
    const IndexList& tokens = scratch_.tokens;
    const std::vector<std::uint64_t>& hashes = scratch_.hashes;
    const std::size_t token_count = tokens.size();
    std::size_t o = 0;
    for (std::size_t d = 0; d < steps; ++d) {
        const IndexList& spikes = spike_history[d];
        PostMap** at = scratch_.rows.data() + o;
        const std::size_t first = o;
        // Advanced before the eff test, so that skipping a delay does not shift the entries of the
        // following ones.
        o += spikes.size();
        const float eff = learning_rate * delay_scale(d);
        if (eff <= 0.0f) continue;
        // Post maps absent so far are inserted.
        if (std::find(at, at + spikes.size(), nullptr) != at + spikes.size()) insert_absent_rows(d, spikes, at);
        for (std::size_t j = 0; j < spikes.size(); ++j) {
            PostMap& posts = *at[j];
            // Kept positions remain usable while learning because new posts are appended behind
            // the existing ones. A post map inserted just now has only npos in its row and goes
            // through the look-up.
            const std::uint32_t* kept = keep_positions ? &scratch_.positions[(first + j) * token_count] : nullptr;
            // Only missed tokens are strengthened; rivals are not decayed, unlike in train_delay.
            for (const std::uint32_t k : scratch_.missed_at) {
                // A token absent before may have been added through an
                // earlier occurrence of the same pre token.
                std::uint32_t i = kept != nullptr ? kept[k] : PostMap::npos;
                if (i == PostMap::npos) {
                    i = posts.find_hashed(tokens[k], hashes[k]);
                    if (i == PostMap::npos) i = posts.append(tokens[k], {0.0f}, post_hash_);
                }
                float& w = posts.column<0>()[i];
                w = strengthened(w, eff);
            }
        }
    }
}

std::pair<IndexList, float> CausalSynapses::predict_and_learn(const IndexLists& spike_history,
                                                              const IndexList& actual_next_spikes,
                                                              float learning_rate, float threshold) {
    const std::size_t token_count = gather_actual(actual_next_spikes);
    // Without actual tokens there is nothing to miss, and the division for the miss rate would be
    // 0 by 0.
    if (token_count == 0) return {IndexList{}, 0.0f};
    const std::size_t steps = walk_length(spike_history);
    find_rows(spike_history, steps);
    hash_actual();
    // Where each actual token sits in each post map is kept for learning,
    // unless that table would be large; learning then looks tokens up again.
    const bool keep_positions =
        token_count <= kMaxKeptPositions / std::max<std::size_t>(scratch_.rows.size(), 1);
    // Summing and learning must get the same keep_positions: when it is false the positions table
    // is empty and may not be indexed.
    sum_potentials(spike_history, steps, keep_positions);
    IndexList missed = collect_missed(threshold);
    // The rate is over distinct tokens: one miss among 5, 3, 5 gives 0.5. An empty history reaches
    // no token, so the rate is 1.0 and learning has no delay to visit.
    const float miss_rate = static_cast<float>(missed.size()) / static_cast<float>(token_count);
    // Learning starts after every potential is summed, so the predictions rest on the weights as
    // they were before this call.
    if (!missed.empty()) learn_missed(spike_history, steps, learning_rate, keep_positions);
    return {std::move(missed), miss_rate};
}

}  // namespace orvela::synapses
