// Sparse weight rows in a checkpoint body: u32 count, then the count target
// indices (u64), then their count weights (f32), in the row's own order.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "common/checkpoint_format.hpp"
#include "common/map_walk.hpp"
#include "common/types.hpp"

namespace orvela::checkpoint {

/// Bytes of a row of `count` entries.
constexpr std::uint64_t row_bytes(std::uint64_t count) noexcept { return 4 + 12 * count; }

/// Writes a hash-map row in its iteration order.
inline void write_row(const WeightMap& row, Writer& out) {
    if (row.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw KernelError("a weight row is too large for the checkpoint format");
    }
    const auto count = static_cast<std::uint32_t>(row.size());
    out.put(count);
    const auto ids = out.array<std::uint64_t>(count);
    const auto weights = out.array<float>(count);
    std::size_t i = 0;
    visit_entries(row, [&](Index target, float w) {
        ids.set(i, target);
        weights.set(i, w);
        ++i;
    });
}

/// Reads a row written by write_row into the empty map `row`; a target
/// stored twice fails with "<what> <row> holds target <t> twice".
inline void read_row(Reader& in, WeightMap& row, const char* what, std::uint64_t row_index) {
    const auto count = in.get<std::uint32_t>("a row's entry count");
    in.require(count, 12, "a row");
    const auto ids = in.array<std::uint64_t>(count, "a row's targets");
    const auto weights = in.array<float>(count, "a row's weights");
    row.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!row.emplace(ids[i], weights[i]).second) {
            in.fail(std::string(what) + " " + std::to_string(row_index) + " holds target " +
                    std::to_string(ids[i]) + " twice");
        }
    }
}

}  // namespace orvela::checkpoint
