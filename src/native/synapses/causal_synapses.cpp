#include "synapses/causal_synapses.hpp"

#include <algorithm>
#include <limits>

#include "common/kernel_error.hpp"
#include "common/map_walk.hpp"

namespace orvela::synapses {
namespace {

/// How much a delay counts: d * -0.08 + 1.0 in float.
float delay_scale(std::size_t d) {
    return static_cast<float>(d) * -0.08f + 1.0f;
}

/// Weight of delay d in potentials: the scale, never below 0.1.
float potential_factor(std::size_t d) {
    const float s = delay_scale(d);
    return s > 0.1f ? s : 0.1f;
}

/// w + eff * (1 - w): moves a weight toward one by the rate eff.
float strengthened(float w, float eff) {
    return w + eff * (1.0f - w);
}

/// Table count for max_delay, refused before anything is allocated when the
/// headers could not be addressed (or max_delay + 1 does not even fit).
std::size_t table_count(Index max_delay) {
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
    const float keep = eff * -0.01f + 1.0f;
    const std::uint64_t next_hash = post_hash_(next_token);
    Table& table = tables_[d];
    for (const Index pre : pres) {
        PostMap& posts = table.try_emplace(pre).first->second;
        std::uint32_t next = posts.find_hashed(next_token, next_hash);
        if (next == PostMap::npos) next = posts.append(next_token, {0.0f}, post_hash_);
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
//
// Each history token costs a chain of dependent memory reads (its table
// slot, its row, the row's index, the entry), so the passes go over all
// history tokens at each link of the chain: the reads of different tokens
// are then in flight together instead of one after the other.

std::size_t CausalSynapses::gather_actual(const IndexList& actual_next_spikes) {
    IndexList& tokens = scratch_.tokens;
    tokens.assign(actual_next_spikes.begin(), actual_next_spikes.end());
    if (tokens.size() > 1) {
        std::sort(tokens.begin(), tokens.end());
        tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    }
    std::vector<std::uint64_t>& hashes = scratch_.hashes;
    hashes.resize(tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) hashes[k] = post_hash_(tokens[k]);
    return tokens.size();
}

void CausalSynapses::find_rows(const IndexLists& spike_history, std::size_t steps) {
    std::size_t occurrences = 0;
    for (std::size_t d = 0; d < steps; ++d) occurrences += spike_history[d].size();
    std::vector<Visit>& visits = scratch_.visits;
    visits.resize(occurrences);
    Visit* visit = visits.data();
    for (std::size_t d = 0; d < steps; ++d) {
        Table& table = tables_[d];
        const IndexList& spikes = spike_history[d];
        if (table.empty()) {
            for (std::size_t j = 0; j < spikes.size(); ++j) *visit++ = Visit{};
            continue;
        }
        const float factor = potential_factor(d);
        // Nothing but the look-ups here, so that many are under way at once.
        for (const Index pre : spikes) {
            const auto found = table.find(pre);
            *visit++ = Visit{found != table.end() ? &found->second : nullptr, factor, 0, {}};
        }
    }
}

void CausalSynapses::probe_rows() {
    // Each further link for every row before the sum needs any: the start
    // of the first actual token's look-up, then the look-up itself as far
    // as it goes without waiting on its entry.
    const std::uint64_t hashed = scratch_.hashes[0];
    for (Visit& visit : scratch_.visits) {
        if (visit.row == nullptr) continue;
        const PostMap& row = *visit.row;
        visit.size = row.size();
        if (const void* start = row.find_start(hashed)) {
            __builtin_prefetch(start);
            if (row.capacity() <= PostMap::kLinearCapacity) __builtin_prefetch(row.column<0>());
        }
    }
    const Index token = scratch_.tokens[0];
    for (Visit& visit : scratch_.visits) {
        if (visit.row != nullptr) visit.probed = visit.row->probe(token, hashed);
    }
}

void CausalSynapses::sum_potentials(bool keep_positions) {
    const std::size_t token_count = scratch_.tokens.size();
    const std::size_t visit_count = scratch_.visits.size();
    scratch_.potentials.assign(token_count, 0.0f);
    scratch_.reached.assign(token_count, 0);
    scratch_.positions.assign(keep_positions ? visit_count * token_count : 0, PostMap::npos);
    // Plain pointers: the stores below (a char among them) cannot move them.
    const Index* const tokens = scratch_.tokens.data();
    const Index* const tokens_end = tokens + token_count;
    const std::uint64_t* const hashes = scratch_.hashes.data();
    const Visit* const visits = scratch_.visits.data();
    std::uint32_t* const positions = scratch_.positions.data();
    float* const potentials = scratch_.potentials.data();
    char* const reached = scratch_.reached.data();
    // Visits are in walk order: delays ascending, history tokens in order.
    for (std::size_t o = 0; o < visit_count; ++o) {
        const Visit& visit = visits[o];
        const PostMap* posts = visit.row;
        if (posts == nullptr) continue;
        const float factor = visit.factor;
        const Index* ids = posts->ids();
        const float* weights = posts->column<0>();
        std::uint32_t* kept = keep_positions ? positions + o * token_count : nullptr;
        const auto add = [&](std::size_t k, std::uint32_t i) {
            if (kept != nullptr) kept[k] = i;
            potentials[k] = potentials[k] + factor * weights[i];
            reached[k] = 1;
        };
        // Each actual token meets each post map at most once: walk the smaller side.
        const std::uint32_t n = posts->size();
        if (n <= token_count) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const Index* hit = std::lower_bound(tokens, tokens_end, ids[i]);
                if (hit != tokens_end && *hit == ids[i]) add(static_cast<std::size_t>(hit - tokens), i);
            }
            continue;
        }
        const std::uint32_t i = posts->find_from(tokens[0], hashes[0], visit.probed);
        if (i != PostMap::npos) {
            add(0, i);
        } else if (n < posts->capacity()) {
            // Where learning would append it.
            __builtin_prefetch(ids + n, 1);
            __builtin_prefetch(weights + n, 1);
        }
        for (std::size_t k = 1; k < token_count; ++k) {
            const std::uint32_t i = posts->find_hashed(tokens[k], hashes[k]);
            if (i != PostMap::npos) add(k, i);
        }
    }
}

IndexList CausalSynapses::collect_missed(float threshold) {
    const IndexList& tokens = scratch_.tokens;
    IndexList missed;
    std::vector<std::uint32_t>& missed_at = scratch_.missed_at;
    missed_at.clear();
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (!(scratch_.reached[k] && scratch_.potentials[k] >= threshold)) {
            missed.push_back(tokens[k]);
            missed_at.push_back(static_cast<std::uint32_t>(k));
        }
    }
    return missed;
}

void CausalSynapses::insert_absent_rows(std::size_t d, const IndexList& spikes, Visit* at) {
    // An insertion may move every post map of the table, so this delay's
    // maps are all found again. Nothing has been learned at this delay yet,
    // so the sizes seen by the sum still hold for the rows that existed.
    Table& table = tables_[d];
    for (const Index pre : spikes) table.try_emplace(pre);
    for (std::size_t j = 0; j < spikes.size(); ++j) at[j].row = &table.find(spikes[j])->second;
}

void CausalSynapses::learn_missed(const IndexLists& spike_history, std::size_t steps, float learning_rate,
                                  bool keep_positions) {
    const IndexList& tokens = scratch_.tokens;
    const std::vector<std::uint64_t>& hashes = scratch_.hashes;
    const std::size_t token_count = tokens.size();
    std::size_t o = 0;
    for (std::size_t d = 0; d < steps; ++d) {
        const IndexList& spikes = spike_history[d];
        Visit* at = scratch_.visits.data() + o;
        const std::size_t first = o;
        o += spikes.size();
        const float eff = learning_rate * delay_scale(d);
        if (eff <= 0.0f) continue;
        // Post maps absent so far are inserted.
        if (std::any_of(at, at + spikes.size(), [](const Visit& v) { return v.row == nullptr; })) {
            insert_absent_rows(d, spikes, at);
        }
        for (std::size_t j = 0; j < spikes.size(); ++j) {
            PostMap& posts = *at[j].row;
            const std::uint32_t* kept = keep_positions ? &scratch_.positions[(first + j) * token_count] : nullptr;
            for (const std::uint32_t k : scratch_.missed_at) {
                std::uint32_t i = kept != nullptr ? kept[k] : PostMap::npos;
                if (i == PostMap::npos) {
                    // Absent when summed, and still absent unless an earlier
                    // occurrence of the same pre token added it since.
                    if (kept == nullptr || posts.size() != at[j].size) i = posts.find_hashed(tokens[k], hashes[k]);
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
    if (token_count == 0) return {IndexList{}, 0.0f};
    const std::size_t steps = walk_length(spike_history);
    find_rows(spike_history, steps);
    probe_rows();
    // Where each actual token sits in each post map is kept for learning,
    // unless that table would be large; learning then looks tokens up again.
    const bool keep_positions =
        token_count <= kMaxKeptPositions / std::max<std::size_t>(scratch_.visits.size(), 1);
    sum_potentials(keep_positions);
    IndexList missed = collect_missed(threshold);
    const float miss_rate = static_cast<float>(missed.size()) / static_cast<float>(token_count);
    if (!missed.empty()) learn_missed(spike_history, steps, learning_rate, keep_positions);
    return {std::move(missed), miss_rate};
}

}  // namespace orvela::synapses
