#include "synapses/direct_synapses.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace orvela::synapses {
namespace {

// Pair counts of one pre token are gathered in dense rows of vocabulary size,
// one row per delay of a block; a block holds as many delays as fit in this
// many counters (at least one), which keeps the rows cache-resident.
constexpr std::size_t scratch_budget = std::size_t{1} << 18;

/// Weight of a pair counted `pair` times between tokens counted `pre` and
/// `post` times: product, root and quotient in double, then one float rounding.
float pair_weight(std::uint64_t pair, std::uint64_t pre, std::uint64_t post) {
    const double product = static_cast<double>(pre) * static_cast<double>(post);
    return static_cast<float>(static_cast<double>(pair) / std::sqrt(product));
}

/// The token list recoded as dense ids, numbered in order of first occurrence.
template <class Id>
struct Vocabulary {
    std::vector<Id> ids;          // id at each position
    IndexList tokens;             // token of each id
    std::vector<Id> occurrences;  // how often each id occurs
};

/// Interns every token with one hash look-up per position, counting occurrences.
template <class Id>
Vocabulary<Id> intern(const IndexList& tokens) {
    Vocabulary<Id> vocab;
    vocab.ids.resize(tokens.size());
    HashMap<Index, Id> id_of;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto [it, inserted] =
            id_of.try_emplace(tokens[i], static_cast<Id>(vocab.tokens.size()));
        if (inserted) {
            vocab.tokens.push_back(tokens[i]);
            vocab.occurrences.push_back(0);
        }
        ++vocab.occurrences[it->second];
        vocab.ids[i] = it->second;
    }
    return vocab;
}

/// Counts and weights with ids of type `Id`, wide enough for every position;
/// `delays` is at least 1 and below the length of the list.
template <class Id>
DirectSynapses build(const IndexList& tokens, std::size_t delays) {
    const std::size_t n = tokens.size();
    const Vocabulary<Id> vocab = intern<Id>(tokens);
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

    DirectSynapses result;
    result.items.resize(delays);
    for (std::size_t d = 1; d <= delays; ++d) result.items[d - 1].first = d;

    const std::size_t block = std::clamp<std::size_t>(scratch_budget / vocab_size, 1, delays);
    std::vector<Id> counts(block * vocab_size, 0);
    std::vector<std::vector<Id>> touched(block);  // posts of each row, first-seen order

    for (std::size_t first = 1; first <= delays; first += block) {
        const std::size_t width = std::min(block, delays - first + 1);
        for (std::size_t pre = 0; pre < vocab_size; ++pre) {
            for (std::size_t g = group_start[pre]; g < group_start[pre + 1]; ++g) {
                const std::size_t i = positions[g];
                const std::size_t followers = n - 1 - i;
                if (followers < first) continue;
                const std::size_t reach = std::min(width, followers - first + 1);
                const Id* post = vocab.ids.data() + i + first;
                for (std::size_t k = 0; k < reach; ++k) {
                    const std::size_t q = post[k];
                    if (counts[k * vocab_size + q]++ == 0) touched[k].push_back(post[k]);
                }
            }
            for (std::size_t k = 0; k < width; ++k) {
                std::vector<Id>& seen = touched[k];
                if (seen.empty()) continue;
                DictItems<Index, float> row;
                row.items.reserve(seen.size());
                for (const Id q : seen) {
                    Id& pair = counts[k * vocab_size + q];
                    row.items.emplace_back(vocab.tokens[q],
                                           pair_weight(pair, vocab.occurrences[pre], vocab.occurrences[q]));
                    pair = 0;
                }
                seen.clear();
                result.items[first + k - 1].second.items.emplace_back(vocab.tokens[pre], std::move(row));
            }
        }
    }
    return result;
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
