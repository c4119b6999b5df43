// Fuzz target: build_direct_synapses.
//
// Short token lists (few distinct tokens, some at the top of the 64-bit
// range) and windows from 0 to 2^64 - 1 are counted by hand: every
// (delay, pre, post) triple of the list, sorted, with pair weight
// c / sqrt(count(pre) * count(post)) in double rounded once to float. The
// result must hold exactly those triples with those weights, each delay in
// 1..window once, each pre token once per delay, each post token once per
// pre, no empty level, every weight in (0, 1]. A rare long mode with
// thousands of distinct tokens makes the builder split its delays into
// several blocks; it is checked in one pass (counts recovered from the
// weights, one synapse per delay recounted), as sorting every pair would
// take seconds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "synapses/direct_synapses.hpp"

namespace {

using orvela::Index;
using orvela::IndexList;
using orvela::fuzz::fail;
using orvela::fuzz::Input;
using orvela::fuzz::require;
using orvela::fuzz::show;

constexpr Index kMax = std::numeric_limits<Index>::max();

struct Synapse {
    Index delay, pre, post;
    float weight;
    auto key() const { return std::tie(delay, pre, post); }
};

/// Every synapse of `tokens` counted by hand, ordered by (delay, pre, post).
std::vector<Synapse> expected_synapses(const IndexList& tokens, Index window) {
    std::vector<std::tuple<Index, Index, Index>> pairs;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        for (std::size_t j = i + 1; j < tokens.size() && j - i <= window; ++j) {
            pairs.emplace_back(j - i, tokens[i], tokens[j]);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    IndexList sorted(tokens);
    std::sort(sorted.begin(), sorted.end());
    const auto occurrences = [&](Index token) {
        const auto range = std::equal_range(sorted.begin(), sorted.end(), token);
        return static_cast<double>(range.second - range.first);
    };

    std::vector<Synapse> out;
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t j = i + 1;
        while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
        const auto [delay, pre, post] = pairs[i];
        const double product = occurrences(pre) * occurrences(post);
        out.push_back({delay, pre, post, static_cast<float>(static_cast<double>(j - i) / std::sqrt(product))});
        i = j;
    }
    return out;
}

/// Checks the structure of the table and flattens it, ordered by
/// (delay, pre, post).
template <class Id>
std::vector<Synapse> flatten_table(const orvela::synapses::SynapseTable<Id>& table, Index window) {
    require(table.levels.size() <= window, "delays within 1..context_window");
    require(std::set<Index>(table.tokens.begin(), table.tokens.end()).size() == table.tokens.size(),
            "each token numbered once");
    std::vector<Synapse> out;
    for (std::size_t d = 0; d < table.levels.size(); ++d) {
        const auto& level = table.levels[d];
        require(!level.rows.empty(), "no empty delay level");
        require(level.posts.size() == level.weights.size(), "one weight per post");
        std::size_t begin = 0;
        for (std::size_t r = 0; r < level.rows.size(); ++r) {
            const auto& row = level.rows[r];
            require(row.pre < table.tokens.size(), "pre ids within the vocabulary");
            require(r == 0 || row.pre > level.rows[r - 1].pre, "each pre token once per delay, in ascending ids");
            require(row.end > begin && row.end <= level.posts.size(), "no empty pre level, rows within the entries");
            std::set<Index> post_ids;
            for (std::size_t e = begin; e < row.end; ++e) {
                require(level.posts[e] < table.tokens.size(), "post ids within the vocabulary");
                require(post_ids.insert(level.posts[e]).second, "each post token once per pre token");
                const float weight = level.weights[e];
                require(weight > 0.0f && weight <= 1.0f, "weights within (0, 1]");
                out.push_back({d + 1, table.tokens[row.pre], table.tokens[level.posts[e]], weight});
            }
            begin = row.end;
        }
        require(begin == level.posts.size(), "every entry in a row");
    }
    std::sort(out.begin(), out.end(), [](const Synapse& a, const Synapse& b) { return a.key() < b.key(); });
    return out;
}

std::vector<Synapse> flatten(const orvela::synapses::DirectSynapses& result, Index window) {
    return std::visit([window](const auto& table) { return flatten_table(table, window); }, result);
}

/// The distinct tokens of the list in order of first occurrence.
IndexList first_occurrences(const IndexList& tokens) {
    IndexList out;
    std::set<Index> seen;
    for (const Index t : tokens) {
        if (seen.insert(t).second) out.push_back(t);
    }
    return out;
}

void check(const IndexList& tokens, Index window) {
    const auto result = orvela::synapses::build_direct_synapses(tokens, window);
    if (tokens.size() >= 2 && window > 0) {
        require(std::visit([](const auto& table) { return table.tokens; }, result) == first_occurrences(tokens),
                "dense ids in order of first occurrence");
    }
    const std::vector<Synapse> got = flatten(result, window);
    const std::vector<Synapse> expected = expected_synapses(tokens, window);
    if (got.size() != expected.size()) {
        fail(std::to_string(got.size()) + " synapses, counted " + std::to_string(expected.size()));
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Synapse& g = got[i];
        const Synapse& e = expected[i];
        if (g.key() != e.key() || g.weight != e.weight) {
            fail("synapse (" + std::to_string(g.delay) + ", " + std::to_string(g.pre) + ", " +
                 std::to_string(g.post) + ") weight " + show(g.weight) + ", counted (" +
                 std::to_string(e.delay) + ", " + std::to_string(e.pre) + ", " + std::to_string(e.post) +
                 ") weight " + show(e.weight));
        }
    }
}

/// The long list checked in one pass over the result: tokens are `offset`
/// plus a dense id below `vocab`. Per delay, the pair counts recovered from
/// the weights must add up to the number of pairs at that distance, and the
/// first synapse of every delay is recounted on the list.
void check_long(const IndexList& tokens, Index window, Index offset, std::size_t vocab) {
    const std::size_t n = tokens.size();
    std::vector<double> occurrences(vocab, 0.0);
    for (const Index t : tokens) occurrences[t - offset] += 1.0;
    const auto result = orvela::synapses::build_direct_synapses(tokens, window);
    require(std::holds_alternative<orvela::synapses::SynapseTable<std::uint32_t>>(result), "32-bit ids");
    const auto& table = std::get<orvela::synapses::SynapseTable<std::uint32_t>>(result);

    const std::size_t delays = std::min<std::size_t>(window, n - 1);
    require(table.levels.size() == delays, "one level per delay up to the window or the list's end");
    std::vector<std::size_t> pre_stamp(table.tokens.size(), 0), post_stamp(vocab, 0);
    std::size_t stamp = 0;
    for (std::size_t d = 0; d < delays; ++d) {
        const std::size_t delay = d + 1;
        const auto& level = table.levels[d];
        require(!level.rows.empty(), "no empty delay level");
        require(level.posts.size() == level.weights.size(), "one weight per post");
        const std::size_t delay_stamp = ++stamp;
        double pairs = 0.0;
        std::size_t begin = 0;
        for (const auto& row : level.rows) {
            require(row.pre < table.tokens.size(), "pre ids within the vocabulary");
            require(pre_stamp[row.pre] != delay_stamp, "each pre token once per delay");
            pre_stamp[row.pre] = delay_stamp;
            require(row.end > begin && row.end <= level.posts.size(), "no empty pre level");
            const Index pre = table.tokens[row.pre];
            require(pre >= offset && pre - offset < vocab, "pre tokens come from the list");
            const std::size_t pre_level = ++stamp;
            for (std::size_t e = begin; e < row.end; ++e) {
                require(level.posts[e] < table.tokens.size(), "post ids within the vocabulary");
                const Index post = table.tokens[level.posts[e]];
                require(post >= offset && post - offset < vocab, "post tokens come from the list");
                require(post_stamp[post - offset] != pre_level, "each post token once per pre token");
                post_stamp[post - offset] = pre_level;
                const float weight = level.weights[e];
                require(weight > 0.0f && weight <= 1.0f, "weights within (0, 1]");
                const double count = static_cast<double>(weight) *
                                     std::sqrt(occurrences[pre - offset] * occurrences[post - offset]);
                const double whole = std::round(count);
                require(whole >= 1.0 && std::fabs(count - whole) < 0.01, "weights are count / sqrt(a * b)");
                pairs += whole;
            }
            begin = row.end;
        }
        require(begin == level.posts.size(), "every entry in a row");
        require(pairs == static_cast<double>(n - delay), "pair counts of a delay add up to n - delay");

        const Index pre = table.tokens[level.rows.front().pre];
        const Index post = table.tokens[level.posts.front()];
        const float weight = level.weights.front();
        double recount = 0.0;
        for (std::size_t i = 0; i + delay < n; ++i) recount += tokens[i] == pre && tokens[i + delay] == post;
        const double product = occurrences[pre - offset] * occurrences[post - offset];
        require(weight == static_cast<float>(recount / std::sqrt(product)), "recounted synapse weight");
    }
}

/// A window around the list length, small, or unbounded.
Index decode_window(Input& in, std::size_t n) {
    switch (in.below(8)) {
        case 0: return n == 0 ? 0 : n - 1;
        case 1: return n;
        case 2: return kMax;
        case 3: return Index{1} << 63;
        default: return in.below(9);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // Thousands of distinct tokens: more delays than one block of counts holds.
    // A long list costs a tenth of a second under the sanitizers, so a process
    // runs only the first few; any one of them still reproduces on its own.
    static int long_lists_left = 16;
    if (in.byte() == 0xFF && long_lists_left > 0) {
        --long_lists_left;
        const std::size_t vocab = 2700 + in.below(64);
        const std::size_t n = vocab + in.below(256);
        const Index offset = in.one_in(4) ? kMax - vocab : in.below(200);
        IndexList tokens(n);
        for (std::size_t i = 0; i < n; ++i) tokens[i] = offset + (i * 7919) % vocab;
        check_long(tokens, 100 + in.below(40), offset, vocab);
        return 0;
    }
    while (!in.empty()) {
        const IndexList tokens = in.indices(40, 1 + in.below(6));
        check(tokens, decode_window(in, tokens.size()));
    }
    return 0;
}
