// Fixed lookup tables of the text model: the logistic squash and stretch,
// the bit-history states, and the adaptation rates.
//
// Everything that decides a probability is integer arithmetic over these
// tables, and the tables are built from integers only (the squash knots are
// listed, the rest follows by rule), so the model's predictions are the same
// on every machine and the Python twin in the tests can rebuild them.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace orvela::model {

/// Probabilities are 12-bit (0..4095 for P(bit = 1)); the logistic domain
/// ("stretch") is ln(p / (1 - p)) scaled by 256 and clamped to +-2047.
inline constexpr int kProbBits = 12;
inline constexpr int kStretchLimit = 2047;

/// 4096 / (1 + e^(-(i - 16) / 2)), rounded: the squash at every 128th point.
inline constexpr std::array<int, 33> kSquashKnots = {
    1,    2,    4,    6,    10,   17,   27,   45,   74,   120,  194,  311,  488,  747,  1102, 1546, 2048,
    2550, 2994, 3349, 3608, 3785, 3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095};

/// The squash of `d` (logistic domain) as a 12-bit probability, by linear
/// interpolation between the knots.
constexpr int squash_exact(int d) noexcept {
    if (d > kStretchLimit) return 4095;
    if (d < -kStretchLimit) return 1;
    const int w = d & 127;
    const int i = (d >> 7) + 16;
    return (kSquashKnots[i] * (128 - w) + kSquashKnots[i + 1] * w + 64) >> 7;
}

/// A bit history: how many zeros and ones a context has seen (bounded, the
/// opposite count discounted when a bit arrives), and the last bit while
/// both counts are nonzero. States are numbered in the order a breadth-first
/// walk from the empty history reaches them.
struct BitHistoryTable {
    static constexpr int kStates = 256;
    std::array<std::array<std::uint8_t, 2>, kStates> next{};  ///< next[s][bit]
    std::array<std::uint8_t, kStates> n0{};
    std::array<std::uint8_t, kStates> n1{};
    std::array<std::uint8_t, kStates> last{};  ///< 0, 1, or 2 when not tracked
    int count = 0;                              ///< states in use
};

/// The largest count of the more frequent bit allowed beside a count of the
/// rarer one: long runs, but short mixed histories.
constexpr int max_major_count(int minor) noexcept {
    constexpr std::array<int, 6> limit = {40, 24, 13, 8, 6, 5};
    return minor < 6 ? limit[minor] : -1;
}

/// The history after `bit` arrives in (n0, n1, last).
constexpr std::array<int, 3> next_history(int n0, int n1, int bit) noexcept {
    int& same = bit ? n1 : n0;
    int& other = bit ? n0 : n1;
    ++same;
    if (other > 2) other = other / 2 + 1;
    for (;;) {
        const int minor = n0 < n1 ? n0 : n1;
        const int major = n0 < n1 ? n1 : n0;
        const int cap = max_major_count(minor);
        if (cap >= 0 && major <= cap) break;
        // Over the bound: the rarer count shrinks first, then the other.
        if (cap < 0) {
            if (n0 < n1) --n0; else --n1;
        } else if (n0 > n1) {
            n0 = cap;
        } else {
            n1 = cap;
        }
    }
    const int last = (n0 > 0 && n1 > 0) ? bit : 2;
    return {n0, n1, last};
}

constexpr BitHistoryTable build_bit_histories() noexcept {
    BitHistoryTable t;
    // Breadth-first over (n0, n1, last); key -> state number.
    std::array<int, 64 * 64 * 3> id{};
    for (int& v : id) v = -1;
    std::array<std::array<int, 3>, BitHistoryTable::kStates> queue{};
    auto key = [](int a, int b, int l) { return (a * 64 + b) * 3 + l; };
    id[key(0, 0, 2)] = 0;
    queue[0] = {0, 0, 2};
    t.count = 1;
    for (int head = 0; head < t.count; ++head) {
        const auto [a, b, l] = queue[head];
        t.n0[head] = static_cast<std::uint8_t>(a);
        t.n1[head] = static_cast<std::uint8_t>(b);
        t.last[head] = static_cast<std::uint8_t>(l);
        for (int bit = 0; bit < 2; ++bit) {
            const auto h = next_history(a, b, bit);
            int& s = id[key(h[0], h[1], h[2])];
            if (s < 0) {
                s = t.count;
                queue[t.count++] = h;
            }
            t.next[head][bit] = static_cast<std::uint8_t>(s);
        }
    }
    return t;
}

inline const BitHistoryTable kBitHistories = build_bit_histories();


/// Logistic tables built once: squash over the whole domain and its inverse.
struct LogisticTables {
    std::array<std::int16_t, 4096> squash{};   ///< index d + 2048
    std::array<std::int16_t, 4096> stretch{};  ///< index p (12-bit)
};

constexpr LogisticTables build_logistic() noexcept {
    LogisticTables t;
    for (int d = -2048; d < 2048; ++d) t.squash[d + 2048] = static_cast<std::int16_t>(squash_exact(d));
    // stretch(p): the smallest d whose squash reaches p.
    int next = 0;
    for (int d = -kStretchLimit; d <= kStretchLimit; ++d) {
        const int v = squash_exact(d);
        for (int p = next; p <= v; ++p) t.stretch[p] = static_cast<std::int16_t>(d);
        if (v + 1 > next) next = v + 1;
    }
    for (int p = next; p < 4096; ++p) t.stretch[p] = kStretchLimit;
    return t;
}

inline const LogisticTables kLogistic = build_logistic();

inline int squash(int d) noexcept {
    if (d > kStretchLimit) d = kStretchLimit;
    if (d < -kStretchLimit) d = -kStretchLimit;
    return kLogistic.squash[d + 2048];
}
inline int stretch(int p) noexcept { return kLogistic.stretch[p]; }

/// Adaptation rates of the adaptive maps: 65536 * 2 / (2n + 3) for the n-th
/// update, so young entries move fast and old ones average.
struct RateTable {
    std::array<std::int32_t, 1024> rate{};
};
constexpr RateTable build_rates() noexcept {
    RateTable t;
    for (int n = 0; n < 1024; ++n) t.rate[n] = 131072 / (2 * n + 3);
    return t;
}
inline const RateTable kRates = build_rates();

/// -log2(p / 4096) for every 12-bit p: the cost of a coded bit (reported,
/// never fed back into a prediction).
struct CostTable {
    std::array<double, 4096> cost{};
    CostTable() {
        cost[0] = 12.0;
        for (int p = 1; p < 4096; ++p) cost[p] = -std::log2(p / 4096.0);
    }
};
inline const CostTable kCosts;
inline double bit_cost(int p) noexcept { return kCosts.cost[p]; }

}  // namespace orvela::model
