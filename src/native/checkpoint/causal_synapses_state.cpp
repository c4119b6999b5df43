// CausalSynapses: u64 max_delay, then each of the max_delay + 1 delay tables:
// u64 pre token count, and per pre token its u64 token and its post map
// (u32 count, count post tokens, count weights). Pre tokens are written
// ascending, post tokens ascending within a map, and pre tokens without a
// synapse are left out (they change nothing); the reader takes any order.
//
// Arrays: the synapses as coordinate rows sorted by (delay, pre, post):
// pre, post (uint64), weight (float32); delay_indptr (uint64, max_delay +
// 2 offsets) gives the rows of delay d as delay_indptr[d]:delay_indptr[d+1].
#include <algorithm>
#include <limits>

#include "checkpoint/state_codec.hpp"
#include "common/map_walk.hpp"
#include "common/thread_pool.hpp"

namespace orvela::checkpoint {

using synapses::CausalSynapses;
using synapses::PostMap;

namespace {

constexpr Field kLayout[] = {
    field<std::uint64_t>("delay_indptr"),
    field<std::uint64_t>("pre"),
    field<std::uint64_t>("post"),
    field<float>("weight"),
};

constexpr std::uint64_t post_map_bytes(std::uint64_t count) noexcept { return 8 + 4 + 12 * count; }

/// The pre tokens of `table` that hold a synapse, ascending.
void sorted_pres(const CausalSynapses::Table& table, std::vector<std::pair<Index, const PostMap*>>& out) {
    out.clear();
    visit_entries(table, [&out](Index pre, const PostMap& posts) {
        if (!posts.empty()) out.emplace_back(pre, &posts);
    });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

/// The constructor's bound on max_delay.
void check_max_delay(std::uint64_t max_delay, const char* field) {
    if (max_delay == std::numeric_limits<std::uint64_t>::max() ||
        max_delay + 1 > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(CausalSynapses::Table)) {
        throw StateRuleError{field, "max_delay " + std::to_string(max_delay) + " is out of range"};
    }
}

}  // namespace

/// Appends the synapse pre -> post of delay d to `row` (pre's post map);
/// a synapse stored twice breaks the rule.
[[noreturn]] static void duplicate_synapse(Index pre, Index post, std::size_t d) {
    throw StateRuleError{"post", "synapse " + std::to_string(pre) + " -> " + std::to_string(post) +
                                     " appears twice at delay " + std::to_string(d)};
}

static void add_synapse(const SeededHash& hash, PostMap& row, Index pre, Index post, float w, std::size_t d) {
    if (row.find(post, hash) != PostMap::npos) duplicate_synapse(pre, post, d);
    row.append(post, {w}, hash);
}

/// Adds `n` synapses pre -> posts[first + i] of delay d to `row`. Into an
/// empty row they are copied in bulk and then checked for a repeated post
/// token (at once when they ascend, as in a canonical state); into a row
/// that holds synapses already they are added one by one, each checked.
template <class Posts, class Weights>
static void fill_post_map(const SeededHash& hash, PostMap& row, Index pre, std::size_t d, const Posts& posts,
                          const Weights& weights, std::size_t first, std::size_t n) {
    if (n > PostMap::kMaxCapacity - row.size()) {
        throw StateRuleError{"pre", "a post map of " + std::to_string(row.size() + n) + " synapses is too large"};
    }
    if (row.empty()) {
        row.append_copied(static_cast<std::uint32_t>(n), first, hash, posts, weights);
        const Index* ids = row.ids();
        bool ascending = true;
        for (std::size_t i = 1; i < n && ascending; ++i) ascending = ids[i - 1] < ids[i];
        if (ascending) return;
        std::vector<Index> sorted(ids, ids + n);
        std::sort(sorted.begin(), sorted.end());
        const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
        if (twice != sorted.end()) duplicate_synapse(pre, *twice, d);
        return;
    }
    row.reserve(static_cast<std::uint32_t>(row.size() + n), hash);
    for (std::size_t i = 0; i < n; ++i) add_synapse(hash, row, pre, posts[first + i], weights[first + i], d);
}

/// The positions in [begin, end) where a run of one pre token starts, then
/// `end`; pieces of the range are scanned on the pool.
static void run_starts(std::span<const std::uint64_t> pre, std::size_t begin, std::size_t end,
                       std::vector<std::size_t>& starts) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const std::size_t pieces = task_count(end - begin, kPiece);
    std::vector<std::vector<std::size_t>> found(pieces);
    parallel_for(pieces, thread_count(), [&](std::size_t k, std::size_t) {
        const std::size_t from = begin + k * kPiece;
        const std::size_t to = std::min(end, from + kPiece);
        for (std::size_t i = from; i < to; ++i) {
            if (i == begin || pre[i] != pre[i - 1]) found[k].push_back(i);
        }
    });
    starts.clear();
    for (const auto& part : found) starts.insert(starts.end(), part.begin(), part.end());
    starts.push_back(end);
}

/// One post map to fill: its synapses are positions [first, first + n) of
/// the columns.
template <class Posts, class Weights>
struct FillJob {
    Index pre;
    std::size_t d;
    Posts posts;
    Weights weights;
    std::size_t first;
    std::size_t n;
    PostMap* row;
};

/// Fills the post maps of `jobs` (each a distinct map), spread over the
/// pool's threads; the error of the lowest failing job is the one raised.
template <class Job>
static void fill_all(const SeededHash& hash, std::vector<Job>& jobs) {
    constexpr std::size_t kJobsPerTask = 64;
    parallel_for(task_count(jobs.size(), kJobsPerTask), thread_count(), [&](std::size_t task, std::size_t) {
        const std::size_t end = std::min(jobs.size(), (task + 1) * kJobsPerTask);
        for (std::size_t k = task * kJobsPerTask; k < end; ++k) {
            Job& job = jobs[k];
            fill_post_map(hash, *job.row, job.pre, job.d, job.posts, job.weights, job.first, job.n);
        }
    });
}

template <>
std::span<const Field> StateCodec<CausalSynapses>::layout() {
    return kLayout;
}

template <>
std::uint64_t StateCodec<CausalSynapses>::body_size(const CausalSynapses& state) {
    std::uint64_t bytes = 8;
    for (const CausalSynapses::Table& table : state.tables_) {
        bytes += 8;
        visit_entries(table, [&bytes](Index, const PostMap& posts) {
            if (!posts.empty()) bytes += post_map_bytes(posts.size());
        });
    }
    return bytes;
}

template <>
void StateCodec<CausalSynapses>::write(const CausalSynapses& state, Writer& out) {
    out.put(std::uint64_t{state.tables_.size() - 1});
    // The layout first (every pre token and its count, in order), then the
    // post maps, sorted and written in parallel into their places.
    struct Job {
        const PostMap* posts;
        Writer::Array<std::uint64_t> ids;
        Writer::Array<float> weights;
    };
    std::vector<Job> jobs;
    std::vector<std::pair<Index, const PostMap*>> pres;
    for (const CausalSynapses::Table& table : state.tables_) {
        sorted_pres(table, pres);
        out.put(std::uint64_t{pres.size()});
        for (const auto& [pre, posts] : pres) {
            const std::uint32_t n = posts->size();
            out.put(std::uint64_t{pre});
            out.put(n);
            const auto ids = out.array<std::uint64_t>(n);
            jobs.push_back({posts, ids, out.array<float>(n)});
        }
    }
    const std::size_t workers = thread_count();
    struct Scratch {
        std::vector<KeyedValue> sorted;
        std::vector<std::uint64_t> ids;
        std::vector<float> weights;
    };
    std::vector<Scratch> scratch(workers);
    parallel_for(task_count(jobs.size(), kRowsPerTask), workers, [&](std::size_t task, std::size_t worker) {
        Scratch& s = scratch[worker];
        const std::size_t end = std::min(jobs.size(), (task + 1) * kRowsPerTask);
        for (std::size_t k = task * kRowsPerTask; k < end; ++k) {
            const Job& job = jobs[k];
            const std::uint32_t n = job.posts->size();
            const float* w = job.posts->column<0>();
            s.ids.resize(n);
            s.weights.resize(n);
            write_sorted(job.posts->ids(), [w](std::size_t i) { return w[i]; }, n, s.sorted, s.ids.data(),
                         s.weights.data());
            job.ids.set_all(s.ids.data(), n);
            job.weights.set_all(s.weights.data(), n);
        }
    });
}

template <>
CausalSynapses StateCodec<CausalSynapses>::read(Reader& in) {
    const auto max_delay = in.get<std::uint64_t>("max_delay");
    check_max_delay(max_delay, "delay_indptr");
    // One table header per delay in the data.
    in.require(max_delay + 1, 8, "the delay tables");
    CausalSynapses state(max_delay);
    // First the structure, table by table (every pre token in its table),
    // then the post maps, filled in parallel.
    using Job = FillJob<Reader::Array<std::uint64_t>, Reader::Array<float>>;
    std::vector<Job> jobs;
    for (std::size_t d = 0; d < state.tables_.size(); ++d) {
        CausalSynapses::Table& table = state.tables_[d];
        const auto pre_count = in.get<std::uint64_t>("a delay table's pre token count");
        in.require(pre_count, post_map_bytes(0), "a delay table");
        table.reserve(static_cast<std::size_t>(pre_count));
        const std::size_t first_job = jobs.size();
        for (std::uint64_t k = 0; k < pre_count; ++k) {
            const auto pre = in.get<std::uint64_t>("a pre token");
            const auto n = in.get<std::uint32_t>("a post map's size");
            if (n > PostMap::kMaxCapacity) in.fail("a post map of " + std::to_string(n) + " synapses is too large");
            const auto posts = in.array<std::uint64_t>(n, "a post map's tokens");
            const auto weights = in.array<float>(n, "a post map's weights");
            if (!table.try_emplace(pre).second) {
                in.fail("pre token " + std::to_string(pre) + " appears twice at delay " + std::to_string(d));
            }
            jobs.push_back({pre, d, posts, weights, 0, n, nullptr});
        }
        // The table is complete: its maps stay where they are now.
        for (std::size_t k = first_job; k < jobs.size(); ++k) jobs[k].row = &table.find(jobs[k].pre)->second;
    }
    fill_all(state.post_hash_, jobs);
    return state;
}

template <>
NamedArrays StateCodec<CausalSynapses>::to_arrays(const CausalSynapses& state) {
    NamedArrays out = start_arrays(ClassTag::CausalSynapses);
    const std::size_t delays = state.tables_.size();
    ArrayBuffer<std::uint64_t> delay_indptr(delays + 1);
    std::size_t total = 0;
    delay_indptr[0] = 0;
    for (std::size_t d = 0; d < delays; ++d) {
        visit_entries(state.tables_[d], [&total](Index, const PostMap& posts) { total += posts.size(); });
        delay_indptr[d + 1] = total;
    }
    ArrayBuffer<std::uint64_t> pre_out(total);
    ArrayBuffer<std::uint64_t> post_out(total);
    ArrayBuffer<float> weight_out(total);
    // Every post map with its place in the output, in output order.
    struct Place {
        Index pre;
        const PostMap* posts;
        std::size_t at;
    };
    std::vector<Place> places;
    std::vector<std::pair<Index, const PostMap*>> pres;
    std::size_t at = 0;
    for (const CausalSynapses::Table& table : state.tables_) {
        sorted_pres(table, pres);
        for (const auto& [pre, posts] : pres) {
            places.push_back({pre, posts, at});
            at += posts->size();
        }
    }
    const std::size_t workers = thread_count();
    std::vector<std::vector<KeyedValue>> scratch(workers);
    parallel_for(task_count(places.size(), kRowsPerTask), workers, [&](std::size_t task, std::size_t worker) {
        const std::size_t end = std::min(places.size(), (task + 1) * kRowsPerTask);
        for (std::size_t k = task * kRowsPerTask; k < end; ++k) {
            const Place& p = places[k];
            const std::uint32_t n = p.posts->size();
            const float* w = p.posts->column<0>();
            std::fill_n(pre_out.data() + p.at, n, p.pre);
            write_sorted(p.posts->ids(), [w](std::size_t i) { return w[i]; }, n, scratch[worker],
                         post_out.data() + p.at, weight_out.data() + p.at);
        }
    });
    out.push_back({"delay_indptr", false, std::move(delay_indptr)});
    out.push_back({"pre", false, std::move(pre_out)});
    out.push_back({"post", false, std::move(post_out)});
    out.push_back({"weight", false, std::move(weight_out)});
    return out;
}

template <>
CausalSynapses StateCodec<CausalSynapses>::from_arrays(const ArrayInput& in) {
    const auto delay_indptr = in.array<std::uint64_t>("delay_indptr");
    const auto pre = in.array<std::uint64_t>("pre");
    const auto post = in.array<std::uint64_t>("post");
    const auto weight = in.array<float>("weight");
    check_same_length(pre.size(), "pre", post.size(), "post");
    check_same_length(pre.size(), "pre", weight.size(), "weight");
    check_indptr(delay_indptr, pre.size(), "delay_indptr", "pre");
    if (delay_indptr.size() < 2) throw StateArraysError("delay_indptr", "holds fewer than 2 offsets (max_delay + 2)");
    check_max_delay(delay_indptr.size() - 2, "delay_indptr");

    CausalSynapses state(delay_indptr.size() - 2);
    // Runs of one pre token, each a job; a pre token met again in a later
    // run of its delay (rows in no canonical order) is added afterwards.
    using Job = FillJob<SpanColumn<std::uint64_t>, SpanColumn<float>>;
    std::vector<Job> jobs;
    std::vector<Job> later;
    std::vector<std::size_t> starts;
    const SpanColumn posts(post);
    const SpanColumn weights(weight);
    for (std::size_t d = 0; d < state.tables_.size(); ++d) {
        CausalSynapses::Table& table = state.tables_[d];
        const auto begin = static_cast<std::size_t>(delay_indptr[d]);
        const auto end = static_cast<std::size_t>(delay_indptr[d + 1]);
        // Runs first (as many as the table's pre tokens when sorted), then
        // the table sized once for them.
        run_starts(pre, begin, end, starts);
        table.reserve(starts.size() - 1);
        const std::size_t first_job = jobs.size();
        const std::size_t first_later = later.size();
        for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
            const Index p = pre[starts[r]];
            const bool inserted = table.try_emplace(p).second;
            (inserted ? jobs : later).push_back({p, d, posts, weights, starts[r], starts[r + 1] - starts[r], nullptr});
        }
        for (std::size_t k = first_job; k < jobs.size(); ++k) jobs[k].row = &table.find(jobs[k].pre)->second;
        for (std::size_t k = first_later; k < later.size(); ++k) later[k].row = &table.find(later[k].pre)->second;
    }
    fill_all(state.post_hash_, jobs);
    for (Job& job : later) {
        fill_post_map(state.post_hash_, *job.row, job.pre, job.d, job.posts, job.weights, job.first, job.n);
    }
    return state;
}

}  // namespace orvela::checkpoint
