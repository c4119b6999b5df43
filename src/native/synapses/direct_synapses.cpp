#include "synapses/direct_synapses.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/interrupt.hpp"
#include "synapses/pair_weight.hpp"

namespace orvela::synapses {
namespace {

// Pair counts of one pre token are gathered in dense rows of vocabulary size,
// one row per delay of a block, each beside a list of the posts in the order
// they were first counted; a block holds as many delays as fit in this many
// counters (at least one), which keeps the rows cache-resident.
constexpr std::size_t scratch_budget = std::size_t{1} << 18;

// Entries reserved ahead over all delays, per position of the list: enough
// for the usual windows; beyond them the arrays grow as needed. Unused
// reserved pages are never touched and cost no memory.
constexpr std::size_t reserve_budget = 16;

// How many positions ahead the sweep prefetches the followers of.
constexpr std::size_t ahead = 8;

/// The token list recoded as dense ids, numbered in order of first occurrence.
template <class Id>
struct Vocabulary {
    std::vector<Id> ids;          // id at each position
    IndexList tokens;             // token of each id
    std::vector<Id> occurrences;  // how often each id occurs
};

/// Interns every token with one hash look-up per position, counting occurrences.
template <class Id>
Vocabulary<Id> intern(const IndexList& tokens, InterruptCountdown& countdown) {
    Vocabulary<Id> vocab;
    vocab.ids.resize(tokens.size());
    HashMap<Index, Id> id_of;
    for_each_slice(tokens.size(), countdown, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto [it, inserted] =
                id_of.try_emplace(tokens[i], static_cast<Id>(vocab.tokens.size()));
            if (inserted) {
                vocab.tokens.push_back(tokens[i]);
                vocab.occurrences.push_back(0);
            }
            ++vocab.occurrences[it->second];
            vocab.ids[i] = it->second;
        }
    });
    return vocab;
}

/// Reserves a level's arrays for the entries it can hold (at most `pairs`,
/// and at most one row per token), within what is left of `budget` entries.
/// Growing them instead would copy and fault in their pages several times.
template <class Level>
void reserve_level(Level& level, std::size_t pairs, std::size_t vocab_size, std::size_t& budget) {
    const std::size_t distinct = vocab_size < (std::size_t{1} << 32) ? vocab_size * vocab_size : pairs;
    const std::size_t entries = std::min({pairs, distinct, budget});
    budget -= entries;
    level.posts.reserve(entries);
    level.weights.reserve(entries);
    level.rows.reserve(std::min({pairs, vocab_size, entries}));
}

/// Counts and weights with ids of type `Id`, wide enough for every position;
/// `delays` is at least 1 and below the length of the list.
template <class Id>
SynapseTable<Id> build(const IndexList& tokens, std::size_t delays) {
    const std::size_t n = tokens.size();
    InterruptCountdown countdown;
    Vocabulary<Id> vocab = intern<Id>(tokens, countdown);
    const std::size_t vocab_size = vocab.tokens.size();

    // Positions that have a follower, grouped by the id standing there (a
    // counting sort keeps each group ascending). Every pair of one pre token is
    // then counted in a single sweep over its positions.
    std::vector<std::size_t> group_start(vocab_size + 1, 0);
    for (std::size_t i = 0; i + 1 < n; ++i) ++group_start[vocab.ids[i] + 1];
    for (std::size_t v = 0; v < vocab_size; ++v) group_start[v + 1] += group_start[v];
    std::vector<Id> positions(n - 1);
    {
        std::vector<std::size_t> cursor(group_start.begin(), group_start.end() - 1);
        for (std::size_t i = 0; i + 1 < n; ++i) positions[cursor[vocab.ids[i]]++] = static_cast<Id>(i);
    }

    SynapseTable<Id> table;
    table.levels.resize(delays);

    const std::size_t block = std::clamp<std::size_t>(scratch_budget / vocab_size, 1, delays);
    std::vector<Id> counts(block * vocab_size, 0);
    // The first-seen lists. A row has at most one entry per token; the spare
    // slot lets every count write unconditionally (a branch here would be
    // mispredicted about half the time).
    const std::size_t stride = vocab_size + 1;
    std::vector<Id> seen(block * stride);
    std::vector<std::size_t> seen_count(block, 0);
    std::size_t budget = reserve_budget * n;

    for (std::size_t first = 1; first <= delays; first += block) {
        const std::size_t width = std::min(block, delays - first + 1);
        auto* const levels = table.levels.data() + (first - 1);
        for (std::size_t k = 0; k < width; ++k) reserve_level(levels[k], n - (first + k), vocab_size, budget);
        for (std::size_t pre = 0; pre < vocab_size; ++pre) {
            for (std::size_t g = group_start[pre]; g < group_start[pre + 1]; ++g) {
                const std::size_t i = positions[g];
                // The followers of a later position are a cache miss away.
                if (g + ahead < n - 1) {
                    __builtin_prefetch(vocab.ids.data() + std::min<std::size_t>(positions[g + ahead] + first, n - 1));
                }
                const std::size_t followers = n - 1 - i;
                if (followers < first) continue;
                const std::size_t reach = std::min(width, followers - first + 1);
                countdown.interruption_point(reach);
                const Id* post = vocab.ids.data() + i + first;
                for (std::size_t k = 0; k < reach; ++k) {
                    const Id q = post[k];
                    seen[k * stride + seen_count[k]] = q;
                    seen_count[k] += counts[k * vocab_size + q]++ == 0;
                }
            }
            // Steps over positions and delays, counted also where no pair was.
            countdown.interruption_point(width + group_start[pre + 1] - group_start[pre]);
            const std::uint64_t pre_count = vocab.occurrences[pre];
            for (std::size_t k = 0; k < width; ++k) {
                const std::size_t m = seen_count[k];
                if (m == 0) continue;
                seen_count[k] = 0;
                auto& level = levels[k];
                const Id* row = seen.data() + k * stride;
                level.posts.insert(level.posts.end(), row, row + m);
                const std::size_t base = level.weights.size();
                level.weights.resize(base + m);
                float* weight = level.weights.data() + base;
                Id* row_counts = counts.data() + k * vocab_size;
                for (std::size_t j = 0; j < m; ++j) {
                    const Id q = row[j];
                    weight[j] = pair_weight(row_counts[q], pre_count, vocab.occurrences[q]);
                    row_counts[q] = 0;
                }
                level.rows.push_back({static_cast<Id>(pre), static_cast<Id>(level.posts.size())});
                countdown.interruption_point(m);
            }
        }
    }
    table.tokens = std::move(vocab.tokens);
    return table;
}

}  // namespace

DirectSynapses build_direct_synapses(const IndexList& tokens, Index context_window) {
    const std::size_t n = tokens.size();
    if (n < 2 || context_window == 0) return {};
    // No delay reaches past the end of the list; capping here also keeps every
    // position + delay from wrapping, whatever the window.
    const auto delays = static_cast<std::size_t>(std::min<Index>(context_window, n - 1));
    if (n <= std::numeric_limits<std::uint32_t>::max()) return build<std::uint32_t>(tokens, delays);
    return build<std::uint64_t>(tokens, delays);
}

}  // namespace orvela::synapses
