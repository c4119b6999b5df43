#include "synapses/direct_counts.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <queue>
#include <span>
#include <string>
#include <tuple>

#include "common/interrupt.hpp"
#include "common/thread_pool.hpp"
#include "synapses/pair_weight.hpp"

namespace orvela::synapses {
namespace {

// Pair counts of one pre token are gathered in dense rows of vocabulary size,
// one per delay of a block, each beside the list of posts first counted in
// it; a block holds as many delays as fit in this many counters.
constexpr std::size_t kScratchBudget = std::size_t{1} << 18;
// Positions of pre tokens swept per counting task (at least).
constexpr std::size_t kPositionsPerTask = std::size_t{1} << 14;
// How many positions ahead the sweep prefetches the followers of.
constexpr std::size_t kAhead = 8;
// Counters tested together when a dense row is scanned for its posts.
constexpr std::size_t kScanRun = 16;
// Rows per task when rows are written, merged or weighted.
constexpr std::size_t kRowsPerTask = std::size_t{1} << 16;
// Past kScratchBudget, a pre token counts in a dense row of the vocabulary's
// length only with at least 1 / kDenseShare of the vocabulary's positions.
constexpr std::size_t kDenseShare = 64;

/// The counted sequence recoded as ranks: rank r is the r-th smallest
/// distinct token, so ascending ranks are ascending tokens.
template <class Id>
struct Ranked {
    std::vector<Id> ids;     // rank at each position (shard, then lookahead)
    IndexList tokens;        // token of each rank
    IndexList occurrences;   // per rank, over the shard's own positions
};

template <class Id>
Ranked<Id> rank_tokens(std::span<const Index> tokens, std::span<const Index> lookahead,
                       std::size_t workers) {
    const std::size_t n = tokens.size();
    const std::size_t m = n + lookahead.size();
    const auto at = [&](std::size_t i) { return i < n ? tokens[i] : lookahead[i - n]; };
    Ranked<Id> out;
    out.ids.resize(m);
    IndexList first_seen;
    {
        TaskCountdown countdown;
        HashMap<Index, Id> id_of;
        for_each_slice(m, countdown, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                // Read once: the caller's buffer may change under the call.
                const Index token = at(i);
                const auto [it, inserted] = id_of.try_emplace(token, static_cast<Id>(first_seen.size()));
                if (inserted) first_seen.push_back(token);
                out.ids[i] = it->second;
            }
        });
    }
    const std::size_t v = first_seen.size();
    std::vector<Id> order(v);
    std::iota(order.begin(), order.end(), Id{0});
    std::sort(order.begin(), order.end(), [&](Id a, Id b) { return first_seen[a] < first_seen[b]; });
    std::vector<Id> rank(v);
    out.tokens.resize(v);
    for (std::size_t r = 0; r < v; ++r) {
        rank[order[r]] = static_cast<Id>(r);
        out.tokens[r] = first_seen[order[r]];
    }
    parallel_for(task_count(m, kRowsPerTask), workers, [&](std::size_t t, std::size_t) {
        const std::size_t end = std::min(m, (t + 1) * kRowsPerTask);
        for (std::size_t i = t * kRowsPerTask; i < end; ++i) out.ids[i] = rank[out.ids[i]];
    });
    out.occurrences.assign(v, 0);
    for (std::size_t i = 0; i < n; ++i) ++out.occurrences[out.ids[i]];
    return out;
}

/// The pairs of one task's pre tokens at one delay, ascending by (pre, post):
/// per pre token its rank and one past its last entry, per entry the post
/// rank and the count.
template <class Id>
struct PairRows {
    struct Pre {
        Id rank;
        Id end;
    };
    struct Entry {
        Id post;
        Id count;
    };
    std::vector<Pre> pres;
    std::vector<Entry> entries;
};

/// Per-thread counting scratch: the dense rows and first-seen lists of a block.
template <class Id>
struct CountScratch {
    std::vector<Id> counts;
    std::vector<Id> seen;
    std::vector<std::size_t> seen_count;
};

/// Counts every pair starting in the shard, by pre rank, into rows per task
/// and delay; task t covers the pre ranks [cuts[t], cuts[t + 1]).
template <class Id>
struct PairCounts {
    std::vector<std::size_t> cuts;
    std::vector<std::vector<PairRows<Id>>> rows;  // [task][delay - 1]
};

template <class Id>
PairCounts<Id> count_pairs(const Ranked<Id>& ranked, std::size_t n, std::size_t delays, std::size_t workers) {
    const std::size_t m = ranked.ids.size();
    const std::size_t v = ranked.tokens.size();
    const Id* const ids = ranked.ids.data();

    // Shard positions with a follower, grouped by rank (each group ascending).
    const std::size_t starts = std::min(n, m - 1);
    std::vector<std::size_t> group_start(v + 1, 0);
    for (std::size_t i = 0; i < starts; ++i) ++group_start[ids[i] + 1];
    for (std::size_t r = 0; r < v; ++r) group_start[r + 1] += group_start[r];
    std::vector<Id> positions(starts);
    {
        std::vector<std::size_t> cursor(group_start.begin(), group_start.end() - 1);
        for (std::size_t i = 0; i < starts; ++i) positions[cursor[ids[i]]++] = static_cast<Id>(i);
    }

    PairCounts<Id> out;
    out.cuts.push_back(0);
    const std::size_t grain = std::max(kPositionsPerTask, starts / 256);
    for (std::size_t r = 0; r < v; ++r) {
        if (group_start[r + 1] - group_start[out.cuts.back()] >= grain) out.cuts.push_back(r + 1);
    }
    if (out.cuts.back() != v) out.cuts.push_back(v);
    const std::size_t tasks = out.cuts.size() - 1;
    out.rows.resize(tasks);

    const std::size_t block = std::clamp<std::size_t>(kScratchBudget / std::max<std::size_t>(v, 1), 1, delays);
    const std::size_t stride = v + 1;
    // Dense rows: while a block's rows fit kScratchBudget counters every
    // worker has its own. Past that (a vocabulary of more tokens, one delay
    // per block) a row is as long as the vocabulary: only a pre token with at
    // least v / kDenseShare positions takes one, from a few shared by the
    // tasks (one per v positions of the shard, one per thread at most), and
    // the others count by sorting their posts. Scratch is then bounded by the input,
    // not by the threads times the vocabulary.
    const bool shared_rows = block * v > kScratchBudget;
    const std::size_t row_count =
        shared_rows ? std::clamp<std::size_t>(starts / std::max<std::size_t>(v, 1), 1, workers) : workers;
    std::vector<CountScratch<Id>> scratch(row_count);
    std::mutex free_mutex;
    std::vector<CountScratch<Id>*> free_rows;
    if (shared_rows) {
        for (CountScratch<Id>& row : scratch) free_rows.push_back(&row);
    }
    std::vector<std::vector<Id>> sorted(shared_rows ? workers : 0);
    parallel_for(tasks, workers, [&](std::size_t t, std::size_t w) {
        // The dense scratch the task holds, if any; a shared row goes back
        // at the task's end (a stop leaves it dirty, but ends the whole
        // count with it).
        CountScratch<Id>* held = shared_rows ? nullptr : &scratch[w];
        struct Return {
            std::mutex& mutex;
            std::vector<CountScratch<Id>*>& rows;
            CountScratch<Id>*& held;
            bool shared;
            ~Return() {
                if (!shared || held == nullptr) return;
                const std::lock_guard lock(mutex);
                rows.push_back(held);
            }
        } give_back{free_mutex, free_rows, held, shared_rows};
        const auto dense_for = [&](std::size_t group) -> CountScratch<Id>* {
            if (held == nullptr) {
                if (group * kDenseShare < v) return nullptr;
                const std::lock_guard lock(free_mutex);
                if (free_rows.empty()) return nullptr;
                held = free_rows.back();
                free_rows.pop_back();
            }
            if (held->counts.empty()) {
                held->counts.assign(block * v, 0);
                held->seen.resize(block * stride);
                held->seen_count.assign(block, 0);
            }
            return held;
        };
        std::vector<PairRows<Id>>& levels = out.rows[t];
        levels.resize(delays);
        TaskCountdown countdown;
        for (std::size_t first = 1; first <= delays; first += block) {
            const std::size_t width = std::min(block, delays - first + 1);
            for (std::size_t pre = out.cuts[t]; pre < out.cuts[t + 1]; ++pre) {
                CountScratch<Id>* const s = dense_for(group_start[pre + 1] - group_start[pre]);
                if (s == nullptr) {
                    // One delay per block here: the posts of the pre token's
                    // positions at that delay, sorted, counted by runs.
                    std::vector<Id>& posts = sorted[w];
                    posts.clear();
                    for (std::size_t g = group_start[pre]; g < group_start[pre + 1]; ++g) {
                        if (g + kAhead < starts) {
                            __builtin_prefetch(ids + std::min<std::size_t>(positions[g + kAhead] + first, m - 1));
                        }
                        const std::size_t i = positions[g];
                        if (m - 1 - i >= first) posts.push_back(ids[i + first]);
                    }
                    countdown.interruption_point(1 + group_start[pre + 1] - group_start[pre]);
                    if (posts.empty()) continue;
                    std::sort(posts.begin(), posts.end());
                    PairRows<Id>& rows = levels[first - 1];
                    for (std::size_t j = 0; j < posts.size();) {
                        std::size_t k = j + 1;
                        while (k < posts.size() && posts[k] == posts[j]) ++k;
                        rows.entries.push_back({posts[j], static_cast<Id>(k - j)});
                        j = k;
                    }
                    rows.pres.push_back({static_cast<Id>(pre), static_cast<Id>(rows.entries.size())});
                    countdown.interruption_point(posts.size());
                    continue;
                }
                Id* __restrict const counts = s->counts.data();
                Id* __restrict const seen_lists = s->seen.data();
                std::size_t* __restrict const seen_count = s->seen_count.data();
                for (std::size_t g = group_start[pre]; g < group_start[pre + 1]; ++g) {
                    // The followers of a later position are a cache miss away.
                    if (g + kAhead < starts) {
                        __builtin_prefetch(ids + std::min<std::size_t>(positions[g + kAhead] + first, m - 1));
                    }
                    const std::size_t i = positions[g];
                    const std::size_t followers = m - 1 - i;
                    if (followers < first) continue;
                    const std::size_t reach = std::min(width, followers - first + 1);
                    const Id* post = ids + i + first;
                    for (std::size_t k = 0; k < reach; ++k) {
                        const Id q = post[k];
                        // The spare slot of each list lets this write unconditionally.
                        seen_lists[k * stride + seen_count[k]] = q;
                        seen_count[k] += counts[k * v + q]++ == 0;
                    }
                    countdown.interruption_point(reach);
                }
                for (std::size_t k = 0; k < width; ++k) {
                    const std::size_t found = seen_count[k];
                    if (found == 0) continue;
                    seen_count[k] = 0;
                    PairRows<Id>& rows = levels[first + k - 1];
                    Id* const row_counts = counts + k * v;
                    const auto emit = [&](Id q) {
                        rows.entries.push_back({q, row_counts[q]});
                        row_counts[q] = 0;
                    };
                    if (found >= v / 64) {
                        // Many posts: the dense row lists them in order at once,
                        // its empty stretches skipped a run of counters at a time.
                        std::size_t q = 0;
                        for (; q + kScanRun <= v; q += kScanRun) {
                            Id any = 0;
                            for (std::size_t j = 0; j < kScanRun; ++j) any |= row_counts[q + j];
                            if (any == 0) continue;
                            for (std::size_t j = q; j < q + kScanRun; ++j) {
                                if (row_counts[j] != 0) emit(static_cast<Id>(j));
                            }
                        }
                        for (; q < v; ++q) {
                            if (row_counts[q] != 0) emit(static_cast<Id>(q));
                        }
                    } else {
                        Id* const seen = seen_lists + k * stride;
                        std::sort(seen, seen + found);
                        for (std::size_t j = 0; j < found; ++j) emit(seen[j]);
                    }
                    rows.pres.push_back({static_cast<Id>(pre), static_cast<Id>(rows.entries.size())});
                    countdown.interruption_point(found >= v / 64 ? v : found);
                }
            }
        }
    });
    return out;
}

/// Writes the rows of `counts` delay by delay, task by task, spread over
/// the pool: the delay, pre and post columns of `out` (tokens, not ranks)
/// and its last column `value` = value_of(count, pre rank, post rank).
template <class Id, class Out, class V, class ValueOf>
void write_rows(const PairCounts<Id>& counts, const Ranked<Id>& ranked, std::size_t delays, std::size_t workers,
                Out& out, ArrayBuffer<V>& value, ValueOf&& value_of) {
    const std::size_t tasks = counts.rows.size();
    std::vector<std::size_t> start(delays * tasks + 1, 0);
    for (std::size_t d = 0; d < delays; ++d) {
        for (std::size_t t = 0; t < tasks; ++t) {
            const std::size_t piece = d * tasks + t;
            start[piece + 1] = start[piece] + counts.rows[t][d].entries.size();
        }
    }
    out.delay.resize(start.back());
    out.pre.resize(start.back());
    out.post.resize(start.back());
    value.resize(start.back());
    parallel_for(delays * tasks, workers, [&](std::size_t piece, std::size_t) {
        const auto delay = static_cast<Index>(piece / tasks + 1);
        const PairRows<Id>& rows = counts.rows[piece % tasks][piece / tasks];
        interruption_point(1 + rows.entries.size());
        std::size_t row = start[piece];
        std::size_t j = 0;
        for (const auto& pre : rows.pres) {
            for (; j < pre.end; ++j, ++row) {
                const Id post = rows.entries[j].post;
                out.delay[row] = delay;
                out.pre[row] = ranked.tokens[pre.rank];
                out.post[row] = ranked.tokens[post];
                value[row] = value_of(rows.entries[j].count, pre.rank, post);
            }
        }
    });
}

/// Delays counted for a shard of n tokens followed by `lookahead` tokens.
std::size_t delay_count(std::size_t n, std::size_t lookahead, Index context_window) {
    const std::size_t m = n + lookahead;
    if (n == 0 || m < 2 || context_window == 0) return 0;
    return static_cast<std::size_t>(std::min<Index>(context_window, m - 1));
}

template <class Id>
DirectCounts count_with(std::span<const Index> tokens, std::span<const Index> lookahead, std::size_t delays,
                        std::size_t workers) {
    const Ranked<Id> ranked = rank_tokens<Id>(tokens, lookahead, workers);
    DirectCounts out;
    // Only the shard's own tokens have occurrences.
    for (std::size_t r = 0; r < ranked.tokens.size(); ++r) {
        if (ranked.occurrences[r] == 0) continue;
        out.tokens.push_back(ranked.tokens[r]);
        out.occurrences.push_back(ranked.occurrences[r]);
    }
    if (delays == 0) return out;
    const PairCounts<Id> counts = count_pairs(ranked, tokens.size(), delays, workers);
    write_rows(counts, ranked, delays, workers, out, out.count, [](Id count, Id, Id) { return Index{count}; });
    return out;
}

template <class Id>
DirectSynapseArrays synapses_with(std::span<const Index> tokens, std::size_t delays, std::size_t workers) {
    const Ranked<Id> ranked = rank_tokens<Id>(tokens, {}, workers);
    const PairCounts<Id> counts = count_pairs(ranked, tokens.size(), delays, workers);
    DirectSynapseArrays out;
    write_rows(counts, ranked, delays, workers, out, out.weight, [&](Id count, Id pre, Id post) {
        return pair_weight(count, ranked.occurrences[pre], ranked.occurrences[post]);
    });
    return out;
}

using RowKey = std::tuple<Index, Index, Index>;

RowKey key_at(const DirectCountsView& c, std::size_t i) { return {c.delay[i], c.pre[i], c.post[i]}; }

/// Adds a shard's count to a sum; a sum past 2^64 - 1 is refused rather
/// than wrapped.
void add_count(Index& sum, Index count) {
    if (__builtin_add_overflow(sum, count, &sum)) [[unlikely]] {
        throw InvalidArgument("counts: summed counts exceed 2**64 - 1");
    }
}

/// Copies rows [at, end) of `part` to `out` from `row` on (the tail of a
/// merge once one part is left); returns the row after them.
std::size_t copy_rows(const DirectCountsView& part, std::size_t at, std::size_t end, DirectCounts& out,
                      std::size_t row) {
    const std::size_t n = end - at;
    std::copy_n(part.delay.data() + at, n, out.delay.data() + row);
    std::copy_n(part.pre.data() + at, n, out.pre.data() + row);
    std::copy_n(part.post.data() + at, n, out.post.data() + row);
    std::copy_n(part.count.data() + at, n, out.count.data() + row);
    return row + n;
}

/// Merges rows [from[p], to[p]) of every part into `out` from row `row` on,
/// one row per distinct key, ascending, with the parts' counts summed;
/// returns one past the last row written. The parts' head keys are kept at
/// hand and the smallest found by a scan (shards are few, and a scan beats a
/// heap on a handful); once one part is left its rows are copied as they are.
std::size_t merge_range(std::span<const DirectCountsView> parts, const std::vector<std::size_t>& from,
                        const std::vector<std::size_t>& to, DirectCounts& out, std::size_t row) {
    struct Head {
        Index delay, pre, post;
        std::size_t part, at, end;
    };
    const auto load = [&](Head& h) {
        const DirectCountsView& c = parts[h.part];
        h.delay = c.delay[h.at];
        h.pre = c.pre[h.at];
        h.post = c.post[h.at];
    };
    const auto less = [](const Head& a, const Head& b) {
        if (a.delay != b.delay) return a.delay < b.delay;
        if (a.pre != b.pre) return a.pre < b.pre;
        return a.post < b.post;
    };
    const auto same = [](const Head& a, const Head& b) {
        return a.post == b.post && a.pre == b.pre && a.delay == b.delay;
    };
    std::vector<Head> heads;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (from[p] < to[p]) {
            heads.push_back({0, 0, 0, p, from[p], to[p]});
            load(heads.back());
        }
    }
    Index* const delay = out.delay.data();
    Index* const pre = out.pre.data();
    Index* const post = out.post.data();
    Index* const count = out.count.data();
    while (heads.size() > 1) {
        std::size_t least = 0;
        for (std::size_t l = 1; l < heads.size(); ++l) {
            if (less(heads[l], heads[least])) least = l;
        }
        const Head key = heads[least];
        // Every part holding the key adds its count (each holds it once at most).
        Index sum = 0;
        for (std::size_t l = 0; l < heads.size();) {
            Head& head = heads[l];
            if (same(head, key)) {
                add_count(sum, parts[head.part].count[head.at]);
                if (++head.at == head.end) {
                    head = heads.back();
                    heads.pop_back();
                    continue;
                }
                load(head);
            }
            ++l;
        }
        delay[row] = key.delay;
        pre[row] = key.pre;
        post[row] = key.post;
        count[row] = sum;
        ++row;
    }
    if (!heads.empty()) row = copy_rows(parts[heads[0].part], heads[0].at, heads[0].end, out, row);
    return row;
}

/// merge_range for keys that fit one word: (delay, pre, post) packed as
/// delay << 2b | pre << b | post, with every token below 2^b, so that a
/// key compares as one integer.
std::size_t merge_range_packed(std::span<const DirectCountsView> parts, const std::vector<std::size_t>& from,
                               const std::vector<std::size_t>& to, DirectCounts& out, std::size_t row,
                               unsigned token_bits) {
    struct Head {
        std::uint64_t key;
        std::size_t part, at, end;
    };
    const auto load = [&](Head& h) {
        const DirectCountsView& c = parts[h.part];
        h.key = (c.delay[h.at] << (2 * token_bits)) | (c.pre[h.at] << token_bits) | c.post[h.at];
    };
    std::vector<Head> heads;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (from[p] < to[p]) {
            heads.push_back({0, p, from[p], to[p]});
            load(heads.back());
        }
    }
    const std::uint64_t mask = (std::uint64_t{1} << token_bits) - 1;
    Index* const delay = out.delay.data();
    Index* const pre = out.pre.data();
    Index* const post = out.post.data();
    Index* const count = out.count.data();
    while (heads.size() > 1) {
        std::uint64_t key = heads[0].key;
        for (std::size_t l = 1; l < heads.size(); ++l) key = std::min(key, heads[l].key);
        Index sum = 0;
        for (std::size_t l = 0; l < heads.size();) {
            Head& head = heads[l];
            if (head.key == key) {
                add_count(sum, parts[head.part].count[head.at]);
                if (++head.at == head.end) {
                    head = heads.back();
                    heads.pop_back();
                    continue;
                }
                load(head);
            }
            ++l;
        }
        delay[row] = key >> (2 * token_bits);
        pre[row] = (key >> token_bits) & mask;
        post[row] = key & mask;
        count[row] = sum;
        ++row;
    }
    if (!heads.empty()) row = copy_rows(parts[heads[0].part], heads[0].at, heads[0].end, out, row);
    return row;
}

/// Bits a packed key gives each token, or 0 when the keys of `parts` do not
/// fit one word.
unsigned packed_token_bits(std::span<const DirectCountsView> parts, Index context_window, std::size_t workers) {
    const unsigned delay_bits = static_cast<unsigned>(std::bit_width(context_window));
    if (delay_bits >= 62) return 0;
    // Every token of every row, or-ed: the width of the largest.
    Index any = 0;
    for (const DirectCountsView& part : parts) {
        const std::size_t rows = part.delay.size();
        std::vector<Index> seen(task_count(rows, kRowsPerTask), 0);
        parallel_for(seen.size(), workers, [&](std::size_t t, std::size_t) {
            const std::size_t end = std::min(rows, (t + 1) * kRowsPerTask);
            interruption_point(1 + end - t * kRowsPerTask);
            Index bits = 0;
            for (std::size_t i = t * kRowsPerTask; i < end; ++i) bits |= part.pre[i] | part.post[i];
            seen[t] = bits;
        });
        for (const Index bits : seen) any |= bits;
    }
    const unsigned token_bits = std::max(1u, static_cast<unsigned>(std::bit_width(any)));
    return delay_bits + 2 * token_bits <= 64 ? token_bits : 0;
}

std::string token_text(Index token) { return std::to_string(token); }

}  // namespace

void check_counts(const DirectCountsView& c) {
    if (c.occurrences.size() != c.tokens.size()) {
        throw InvalidArgument("counts: tokens and occurrences differ in length");
    }
    const std::size_t rows = c.delay.size();
    if (c.pre.size() != rows || c.post.size() != rows || c.count.size() != rows) {
        throw InvalidArgument("counts: delay, pre, post and count differ in length");
    }
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
        if (i > 0 && !(c.tokens[i - 1] < c.tokens[i])) {
            throw InvalidArgument("counts: tokens must be strictly ascending");
        }
        if (c.occurrences[i] == 0) throw InvalidArgument("counts: occurrences must be positive");
    }
    // Row by row in tasks; the lowest failing task's error is the first
    // failure in row order, as in one pass.
    parallel_for(task_count(rows, kRowsPerTask), thread_count(), [&](std::size_t t, std::size_t) {
        const std::size_t end = std::min(rows, (t + 1) * kRowsPerTask);
        interruption_point(1 + end - t * kRowsPerTask);
        for (std::size_t i = t * kRowsPerTask; i < end; ++i) {
            if (c.delay[i] == 0 || c.delay[i] > c.context_window) {
                throw InvalidArgument("counts: delays must lie within 1 .. context_window");
            }
            if (i > 0 && !(key_at(c, i - 1) < key_at(c, i))) {
                throw InvalidArgument("counts: rows must be strictly ascending by (delay, pre, post)");
            }
            if (c.count[i] == 0) throw InvalidArgument("counts: pair counts must be positive");
        }
    });
}

DirectCounts count_direct_pairs(std::span<const Index> tokens, Index context_window,
                                std::span<const Index> lookahead) {
    // Followers beyond the window are never reached: keep only those needed.
    lookahead = lookahead.first(static_cast<std::size_t>(std::min<Index>(lookahead.size(), context_window)));
    const std::size_t delays = delay_count(tokens.size(), lookahead.size(), context_window);
    const std::size_t workers = thread_count();
    if (delays == 0) lookahead = {};
    DirectCounts out;
    if (tokens.size() + lookahead.size() <= std::numeric_limits<std::uint32_t>::max()) {
        out = count_with<std::uint32_t>(tokens, lookahead, delays, workers);
    } else {
        out = count_with<std::uint64_t>(tokens, lookahead, delays, workers);
    }
    out.context_window = context_window;
    return out;
}

DirectCounts merge_direct_counts(std::span<const DirectCountsView> parts) {
    DirectCounts out;
    if (parts.empty()) return out;
    out.context_window = parts[0].context_window;
    for (const DirectCountsView& part : parts) {
        if (part.context_window != out.context_window) {
            throw InvalidArgument("counts of different context windows cannot be merged");
        }
        check_counts(part);
    }

    // Occurrences: a merge of the ascending token lists.
    {
        using Head = std::pair<Index, std::size_t>;
        std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
        std::vector<std::size_t> at(parts.size(), 0);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (!parts[p].tokens.empty()) heads.emplace(parts[p].tokens[0], p);
        }
        while (!heads.empty()) {
            const auto [token, p] = heads.top();
            heads.pop();
            const Index occurrences = parts[p].occurrences[at[p]];
            if (!out.tokens.empty() && out.tokens.back() == token) {
                add_count(out.occurrences.back(), occurrences);
            } else {
                out.tokens.push_back(token);
                out.occurrences.push_back(occurrences);
            }
            if (++at[p] < parts[p].tokens.size()) heads.emplace(parts[p].tokens[at[p]], p);
        }
    }

    // Pairs: the key range is cut at keys of the largest part, each piece
    // merged on its own and the pieces joined in order.
    std::size_t largest = 0;
    std::size_t total = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        total += parts[p].delay.size();
        if (parts[p].delay.size() > parts[largest].delay.size()) largest = p;
    }
    const DirectCountsView& guide = parts[largest];
    const std::size_t pieces = task_count(total, kRowsPerTask);
    // cut[s][p]: first row of part p in piece s.
    std::vector<std::vector<std::size_t>> cut(pieces + 1, std::vector<std::size_t>(parts.size()));
    for (std::size_t p = 0; p < parts.size(); ++p) cut[pieces][p] = parts[p].delay.size();
    for (std::size_t s = 1; s < pieces; ++s) {
        const std::size_t g = guide.delay.size() * s / pieces;
        const RowKey key = key_at(guide, g);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            // Rows are ascending: the first row not below the key.
            std::size_t lo = 0, hi = parts[p].delay.size();
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (key_at(parts[p], mid) < key) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            // Rows read again here may differ from the rows checked (another
            // thread may write the caller's buffers meanwhile): the cuts are
            // kept non-decreasing, so that every piece's room is what its
            // rows span.
            cut[s][p] = std::max(lo, cut[s - 1][p]);
        }
    }
    // Each piece is merged once, into rows from the sum of its parts' rows
    // on (room for the case of no shared key); the pieces are then moved
    // down, in order, to close the gaps left by summed keys. Every row
    // written consumes at least one input row of the piece, so a piece stays
    // within its room even if another thread changes the parts (the caller's
    // buffers, read without the interpreter lock) while they are merged.
    const std::size_t workers = thread_count();
    std::vector<std::size_t> room(pieces + 1, 0);
    for (std::size_t s = 0; s < pieces; ++s) {
        room[s + 1] = room[s];
        for (std::size_t p = 0; p < parts.size(); ++p) room[s + 1] += cut[s + 1][p] - cut[s][p];
    }
    out.delay.resize(total);
    out.pre.resize(total);
    out.post.resize(total);
    out.count.resize(total);
    std::vector<std::size_t> written(pieces, 0);
    const unsigned token_bits = packed_token_bits(parts, out.context_window, workers);
    parallel_for(pieces, workers, [&](std::size_t s, std::size_t) {
        interruption_point(1 + room[s + 1] - room[s]);
        const std::size_t end = token_bits != 0
                                    ? merge_range_packed(parts, cut[s], cut[s + 1], out, room[s], token_bits)
                                    : merge_range(parts, cut[s], cut[s + 1], out, room[s]);
        written[s] = end - room[s];
    });
    std::size_t rows = 0;
    for (std::size_t s = 0; s < pieces; ++s) {
        if (rows != room[s]) {
            for (ArrayBuffer<Index>* column : {&out.delay, &out.pre, &out.post, &out.count}) {
                std::memmove(column->data() + rows, column->data() + room[s], written[s] * sizeof(Index));
            }
        }
        rows += written[s];
    }
    for (ArrayBuffer<Index>* column : {&out.delay, &out.pre, &out.post, &out.count}) {
        column->resize(rows);
        // Shards sharing most of their keys would leave most of the room
        // unused: give it back.
        if (rows < total - total / 4) column->shrink_to_fit();
    }
    return out;
}

ArrayBuffer<float> direct_weights(const DirectCountsView& counts) {
    // The caller's arrays may change under the call (another thread may write
    // them while the lock is released): the occurrence table is built from a
    // copy of tokens and occurrences, checked as copied, and each row value is
    // read once, so no write depends on a second read.
    const IndexList tokens(counts.tokens.begin(), counts.tokens.end());
    const IndexList occurrences_of(counts.occurrences.begin(), counts.occurrences.end());
    DirectCountsView copied = counts;
    copied.tokens = tokens;
    copied.occurrences = occurrences_of;
    check_counts(copied);
    const auto missing = [](Index token) {
        return InvalidArgument("counts: token " + token_text(token) +
                               " has no occurrence count (merge the counts of every shard before weighting)");
    };
    // Tokens of a small range (a vocabulary's ids, typically) are looked up
    // in a dense table, one load each; others in a hash map. 0 marks a token
    // without a count (every count is positive).
    std::vector<Index> dense;
    HashMap<Index, Index> sparse;
    if (!tokens.empty() && tokens.back() < std::max<std::size_t>(4 * tokens.size(), std::size_t{1} << 16)) {
        dense.assign(static_cast<std::size_t>(tokens.back()) + 1, 0);
        for (std::size_t i = 0; i < tokens.size(); ++i) dense[static_cast<std::size_t>(tokens[i])] = occurrences_of[i];
    } else {
        sparse.reserve(tokens.size());
        for (std::size_t i = 0; i < tokens.size(); ++i) sparse.emplace(tokens[i], occurrences_of[i]);
    }
    const auto occurrences = [&](Index token) {
        if (!sparse.empty()) {
            const auto it = sparse.find(token);
            if (it == sparse.end()) throw missing(token);
            return it->second;
        }
        const Index found = token < dense.size() ? dense[static_cast<std::size_t>(token)] : 0;
        if (found == 0) throw missing(token);
        return found;
    };
    const std::size_t rows = counts.delay.size();
    ArrayBuffer<float> weight(rows);
    parallel_for(task_count(rows, kRowsPerTask), thread_count(), [&](std::size_t t, std::size_t) {
        const std::size_t end = std::min(rows, (t + 1) * kRowsPerTask);
        interruption_point(1 + end - t * kRowsPerTask);
        // Rows of one pre token come together: its count is looked up once.
        Index pre = 0;
        Index pre_count = 0;
        for (std::size_t i = t * kRowsPerTask; i < end; ++i) {
            const Index row_pre = counts.pre[i];
            if (pre_count == 0 || row_pre != pre) {
                pre = row_pre;
                pre_count = occurrences(pre);
            }
            weight[i] = pair_weight(counts.count[i], pre_count, occurrences(counts.post[i]));
        }
    });
    return weight;
}

DirectSynapseArrays direct_synapse_arrays(std::span<const Index> tokens, Index context_window) {
    const std::size_t delays = delay_count(tokens.size(), 0, context_window);
    if (delays == 0) return {};
    const std::size_t workers = thread_count();
    if (tokens.size() <= std::numeric_limits<std::uint32_t>::max()) {
        return synapses_with<std::uint32_t>(tokens, delays, workers);
    }
    return synapses_with<std::uint64_t>(tokens, delays, workers);
}

}  // namespace orvela::synapses
