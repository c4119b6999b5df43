// The reward-modulated learning rule written straight from its definition,
// over one hash map per row: the reference the native tests compare the
// kernel's tables with.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/types.hpp"

namespace orvela::testing_reference {

using orvela::Index;
using orvela::WeightMaps;

/// Straightforward rule over one map per row, the reference for random runs.
struct ReferenceSTDP {
    // Both tables are built with input_dim rows, so a row number valid in traces is valid in
    // weights too. A weight stays after its trace has been dropped.
    WeightMaps weights;
    WeightMaps traces;
    float decay;

    ReferenceSTDP(std::size_t input_dim, float trace_decay)
        : weights(input_dim), traces(input_dim), decay(trace_decay) {}

    void update_trace(const std::vector<Index>& pre, const std::vector<Index>& post) {
        // Repeated posts collapse here while repeated pres still count: pre {0, 0} with post {3,
        // 3} adds 2 to traces[0][3], not 4.
        orvela::HashSet<Index> distinct(post.begin(), post.end());
        for (const Index p : pre) {
            if (p >= traces.size()) continue;
            for (const Index q : distinct) traces[p][q] = traces[p][q] + 1.0f;
        }
        // Decay runs after the increments, so a trace raised from 0 to 1 in this call is stored as
        // 0.8 when decay is 0.8.
        for (auto& row : traces) {
            orvela::WeightMap kept;
            for (const auto& [q, t] : row) {
                const float d = decay * t;
                // The negated test keeps NaN, which compares false with 0.01f; d >= 0.01f would
                // drop it.
                if (!(d < 0.01f)) kept[q] = d;
            }
            row = std::move(kept);
        }
    }

    void apply_reward(float reward, float lr) {
        const float g = reward * lr;
        for (std::size_t p = 0; p < traces.size(); ++p) {
            for (const auto& [q, t] : traces[p]) {
                // An existing weight is left as it is. A new one starts at 0.1, so reward 1, lr
                // 0.2 and trace 0.8 give 0.1 + 0.16 = 0.26.
                auto [it, inserted] = weights[p].try_emplace(q, 0.1f);
                float w = it->second + g * t;
                // NaN fails both comparisons and is stored unclamped.
                if (w < 0.0f) {
                    w = 0.0f;
                } else if (w > 5.0f) {
                    w = 5.0f;
                }
                it->second = w;
            }
        }
    }
};

/// Rows equal entry for entry, NaN matching NaN.
inline ::testing::AssertionResult same_rows(const WeightMaps& a, const WeightMaps& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "row counts differ";
    for (std::size_t p = 0; p < a.size(); ++p) {
        // With equal sizes, finding each key of a in b proves the key sets equal, so no pass over
        // b is needed.
        if (a[p].size() != b[p].size()) return ::testing::AssertionFailure() << "row " << p << " sizes differ";
        for (const auto& [q, v] : a[p]) {
            const auto it = b[p].find(q);
            if (it == b[p].end()) return ::testing::AssertionFailure() << "row " << p << " lacks " << q;
            const bool equal = (std::isnan(v) && std::isnan(it->second)) || v == it->second;
            if (!equal) return ::testing::AssertionFailure() << "row " << p << " post " << q << ": " << v
                                                             << " vs " << it->second;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orvela::testing_reference
