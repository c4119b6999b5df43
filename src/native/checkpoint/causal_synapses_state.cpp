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
/// a synapse stored twice breaks the rule. `fresh` skips the look-up when
/// the caller knows post is new in the row.
static void add_synapse(const SeededHash& hash, PostMap& row, Index pre, Index post, float w, std::size_t d,
                        bool fresh) {
    if (!fresh && row.find(post, hash) != PostMap::npos) {
        throw StateRuleError{"post", "synapse " + std::to_string(pre) + " -> " + std::to_string(post) +
                                         " appears twice at delay " + std::to_string(d)};
    }
    row.append(post, {w}, hash);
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
    std::vector<std::pair<Index, const PostMap*>> pres;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted;
    for (const CausalSynapses::Table& table : state.tables_) {
        sorted_pres(table, pres);
        out.put(std::uint64_t{pres.size()});
        for (const auto& [pre, posts] : pres) {
            const std::uint32_t n = posts->size();
            out.put(std::uint64_t{pre});
            out.put(n);
            const auto ids = out.array<std::uint64_t>(n);
            const auto weights = out.array<float>(n);
            sort_by_key(posts->ids(), n, sorted);
            const float* w = posts->column<0>();
            for (std::uint32_t i = 0; i < n; ++i) {
                ids.set(i, sorted[i].first);
                weights.set(i, w[sorted[i].second]);
            }
        }
    }
}

template <>
CausalSynapses StateCodec<CausalSynapses>::read(Reader& in) {
    const auto max_delay = in.get<std::uint64_t>("max_delay");
    check_max_delay(max_delay, "delay_indptr");
    // One table header per delay in the data.
    in.require(max_delay + 1, 8, "the delay tables");
    CausalSynapses state(max_delay);
    for (std::size_t d = 0; d < state.tables_.size(); ++d) {
        CausalSynapses::Table& table = state.tables_[d];
        const auto pre_count = in.get<std::uint64_t>("a delay table's pre token count");
        in.require(pre_count, post_map_bytes(0), "a delay table");
        table.reserve(static_cast<std::size_t>(pre_count));
        for (std::uint64_t k = 0; k < pre_count; ++k) {
            const auto pre = in.get<std::uint64_t>("a pre token");
            const auto n = in.get<std::uint32_t>("a post map's size");
            if (n > PostMap::kMaxCapacity) in.fail("a post map of " + std::to_string(n) + " synapses is too large");
            const auto posts = in.array<std::uint64_t>(n, "a post map's tokens");
            const auto weights = in.array<float>(n, "a post map's weights");
            const auto [it, inserted] = table.try_emplace(pre);
            if (!inserted) {
                in.fail("pre token " + std::to_string(pre) + " appears twice at delay " + std::to_string(d));
            }
            PostMap& row = it->second;
            for (std::uint32_t i = 0; i < n; ++i) add_synapse(state.post_hash_, row, pre, posts[i], weights[i], d, false);
        }
    }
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
    std::vector<std::pair<Index, const PostMap*>> pres;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted;
    std::size_t at = 0;
    for (const CausalSynapses::Table& table : state.tables_) {
        sorted_pres(table, pres);
        for (const auto& [pre, posts] : pres) {
            const std::uint32_t n = posts->size();
            sort_by_key(posts->ids(), n, sorted);
            const float* w = posts->column<0>();
            std::fill_n(pre_out.data() + at, n, pre);
            for (std::uint32_t i = 0; i < n; ++i, ++at) {
                post_out[at] = sorted[i].first;
                weight_out[at] = w[sorted[i].second];
            }
        }
    }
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
    for (std::size_t d = 0; d < state.tables_.size(); ++d) {
        CausalSynapses::Table& table = state.tables_[d];
        const auto begin = static_cast<std::size_t>(delay_indptr[d]);
        const auto end = static_cast<std::size_t>(delay_indptr[d + 1]);
        // Runs of one pre token: as many as the table's pre tokens when sorted.
        std::size_t runs = 0;
        for (std::size_t i = begin; i < end; ++i) runs += i == begin || pre[i] != pre[i - 1];
        table.reserve(runs);
        for (std::size_t i = begin; i < end;) {
            const Index p = pre[i];
            const auto [it, inserted] = table.try_emplace(p);
            PostMap& row = it->second;
            // A run that starts a row and ascends needs no duplicate look-up.
            bool fresh = inserted;
            const std::size_t start = i;
            for (; i < end && pre[i] == p; ++i) {
                fresh = fresh && (i == start || post[i] > post[i - 1]);
                add_synapse(state.post_hash_, row, p, post[i], weight[i], d, fresh);
            }
        }
    }
    return state;
}

}  // namespace orvela::checkpoint
