// CausalSynapses: u64 max_delay, then each of the max_delay + 1 delay tables:
// u64 pre token count, and per pre token its u64 token and its post map in
// insertion order (u32 count, count post tokens, count weights).
#include <limits>

#include "checkpoint/state_codec.hpp"
#include "common/map_walk.hpp"

namespace orvela::checkpoint {

using synapses::CausalSynapses;
using synapses::PostMap;

namespace {

constexpr std::uint64_t post_map_bytes(std::uint64_t count) noexcept { return 8 + 4 + 12 * count; }

}  // namespace

template <>
std::uint64_t StateCodec<CausalSynapses>::body_size(const CausalSynapses& state) {
    std::uint64_t bytes = 8;
    for (const CausalSynapses::Table& table : state.tables_) {
        bytes += 8;
        visit_entries(table, [&bytes](Index, const PostMap& posts) { bytes += post_map_bytes(posts.size()); });
    }
    return bytes;
}

template <>
void StateCodec<CausalSynapses>::write(const CausalSynapses& state, Writer& out) {
    out.put(std::uint64_t{state.tables_.size() - 1});
    for (const CausalSynapses::Table& table : state.tables_) {
        out.put(std::uint64_t{table.size()});
        visit_entries(table, [&out](Index pre, const PostMap& posts) {
            const std::uint32_t n = posts.size();
            out.put(std::uint64_t{pre});
            out.put(n);
            out.array<std::uint64_t>(n).set_all(posts.ids(), n);
            out.array<float>(n).set_all(posts.column<0>(), n);
        });
    }
}

template <>
CausalSynapses StateCodec<CausalSynapses>::read(Reader& in) {
    const auto max_delay = in.get<std::uint64_t>("max_delay");
    // The constructor's bound, then one table header per delay in the data.
    if (max_delay == std::numeric_limits<std::uint64_t>::max() ||
        max_delay + 1 > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(CausalSynapses::Table)) {
        in.fail("max_delay " + std::to_string(max_delay) + " is out of range");
    }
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
            for (std::uint32_t i = 0; i < n; ++i) {
                const Index post = posts[i];
                const std::uint64_t hashed = state.post_hash_(post);
                if (row.find_hashed(post, hashed) != PostMap::npos) {
                    in.fail("synapse " + std::to_string(pre) + " -> " + std::to_string(post) +
                            " appears twice at delay " + std::to_string(d));
                }
                row.append(post, {weights[i]}, state.post_hash_);
            }
        }
    }
    return state;
}

}  // namespace orvela::checkpoint
