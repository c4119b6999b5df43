// The reward-modulated learning rule written straight from its definition,
// one ordered map per row: the reference that the native tests and the fuzz
// target replay beside RewardModulatedSTDP and compare its tables with.
//
// Header-only and free of any test framework, so GoogleTest and libFuzzer
// builds both include it.
#pragma once

#include <cmath>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/types.hpp"

namespace orvela::reference {

/// Post index -> value, ordered so that comparisons and prints are stable.
using OrderedRow = std::map<Index, float>;
using OrderedRows = std::vector<OrderedRow>;

/// Eligibility traces and weights, one ordered row per pre neuron.
struct RewardModulatedSTDP {
    OrderedRows weights;
    OrderedRows traces;
    float trace_decay;

    RewardModulatedSTDP(std::size_t input_dim, float decay)
        : weights(input_dim), traces(input_dim), trace_decay(decay) {}

    /// Adds 1 to trace[p][q] for every listed pre p in range (repeats count)
    /// and every distinct post q, then decays every trace and drops those
    /// below 0.01 (NaN stays).
    void update_trace(const std::vector<Index>& pre, const std::vector<Index>& post) {
        const std::set<Index> distinct(post.begin(), post.end());
        for (const Index p : pre) {
            if (p >= traces.size()) continue;
            for (const Index q : distinct) {
                float& t = traces[p][q];
                t = t + 1.0f;
            }
        }
        for (OrderedRow& row : traces) {
            for (auto it = row.begin(); it != row.end();) {
                it->second = trace_decay * it->second;
                it = it->second < 0.01f ? row.erase(it) : std::next(it);
            }
        }
    }

    /// Moves every traced weight (created at 0.1) by (reward * lr) * trace,
    /// clamped to [0, 5]; NaN passes the clamp.
    void apply_reward(float reward, float learning_rate) {
        const float gain = reward * learning_rate;
        for (std::size_t p = 0; p < traces.size(); ++p) {
            for (const auto& [q, t] : traces[p]) {
                float& w = weights[p].try_emplace(q, 0.1f).first->second;
                float next = w + gain * t;
                if (next < 0.0f) {
                    next = 0.0f;
                } else if (next > 5.0f) {
                    next = 5.0f;
                }
                w = next;
            }
        }
    }
};

/// The first difference between a table of maps and its reference rows
/// (entry for entry, NaN matching NaN), or "" when they are equal.
template <class Rows>
std::string rows_difference(const Rows& actual, const OrderedRows& expected) {
    if (actual.size() != expected.size()) {
        return std::to_string(actual.size()) + " rows, expected " + std::to_string(expected.size());
    }
    for (std::size_t p = 0; p < expected.size(); ++p) {
        const std::string row = "row " + std::to_string(p);
        if (actual[p].size() != expected[p].size()) {
            return row + ": " + std::to_string(actual[p].size()) + " entries, expected " +
                   std::to_string(expected[p].size());
        }
        for (const auto& [q, want] : expected[p]) {
            const auto found = actual[p].find(q);
            if (found == actual[p].end()) return row + " lacks " + std::to_string(q);
            const float got = found->second;
            if (!((std::isnan(got) && std::isnan(want)) || got == want)) {
                return row + " post " + std::to_string(q) + ": " + std::to_string(got) + " vs " +
                       std::to_string(want);
            }
        }
    }
    return "";
}

}  // namespace orvela::reference
