/*
 * Answers a batch of queries in parallel and packs the hits into flat arrays. A first parallel
 * pass keeps one hit list per query, a serial running sum turns the list sizes into offsets, and a
 * second parallel pass copies the hits into place. The sum must finish before the copy, as it
 * sizes the arrays and fixes where each query's rows begin.
 */
#include "sdr/search_arrays.hpp"

#include <algorithm>

#include "common/interrupt.hpp"
#include "common/thread_pool.hpp"

namespace orvela::sdr {
namespace {
/// Queries answered per task.
constexpr std::size_t kQueriesPerTask = 16;
}  // namespace

SearchResults search_many(const ScalableSDRMemory& memory, Ragged<Index> queries, Index top_k) {
    check_offsets(queries.offsets, queries.values.size());
    const std::size_t count = queries.size();
    std::vector<std::vector<std::pair<Index, float>>> hits(count);
    const std::size_t workers = thread_count();
    // One reusable query buffer per worker, picked by `w`, so concurrent tasks don't overwrite
    // each other's query.
    std::vector<IndexList> query(workers);
    parallel_for(task_count(count, kQueriesPerTask), workers, [&](std::size_t t, std::size_t w) {
        const std::size_t end = std::min(count, (t + 1) * kQueriesPerTask);
        TaskCountdown countdown;
        for (std::size_t i = t * kQueriesPerTask; i < end; ++i) {
            assign_list(query[w], queries[i]);
            hits[i] = memory.search(query[w], top_k);
            // A search costs about a unit per stored SDR, or less.
            countdown.interruption_point(1 + static_cast<std::uint64_t>(memory.memory_count()));
        }
    });

    SearchResults out;
    // Hit counts 2, 0, 3 give offsets 0, 2, 2, 5; with no queries only the leading 0 remains.
    out.offsets.assign(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        out.offsets[i + 1] = out.offsets[i] + static_cast<std::int64_t>(hits[i].size());
    }
    out.ids.resize(static_cast<std::size_t>(out.offsets.back()));
    out.scores.resize(out.ids.size());
    parallel_for(task_count(count, kQueriesPerTask), workers, [&](std::size_t t, std::size_t) {
        const std::size_t end = std::min(count, (t + 1) * kQueriesPerTask);
        for (std::size_t i = t * kQueriesPerTask; i < end; ++i) {
            // Row ranges of different queries are disjoint, so the tasks write without locking.
            auto row = static_cast<std::size_t>(out.offsets[i]);
            for (const auto& [id, score] : hits[i]) {
                out.ids[row] = id;
                out.scores[row] = score;
                ++row;
            }
        }
    });
    return out;
}

}  // namespace orvela::sdr
