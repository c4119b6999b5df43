// Decoding of fuzzer bytes into kernel arguments, shared by every fuzz target.
//
// A target reads its input as a sequence of operations: one byte picks the
// operation, the following bytes give its arguments. Every reader returns a
// value even when the input is used up (zeros then), so any byte string is a
// valid program. Values are biased toward small ranges, where collisions,
// repeats and ties happen, with a few escapes to the extremes (2^64 - 1,
// NaN, infinities, values just around the kernels' constants).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/kernel_error.hpp"
#include "common/types.hpp"

namespace orvela::fuzz {

/// Reports a broken invariant and aborts, which libFuzzer records as a crash.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

/// Aborts with `what` unless `ok`.
inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

/// A float with every digit that tells it apart from its neighbours.
inline std::string show(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

/// Equal as results: both NaN (payloads may differ), or equal values.
inline bool same(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

/// Runs `call`, which must throw KernelError; an empty `message` accepts any text.
template <class Call>
void require_kernel_error(Call&& call, const std::string& message, const char* what) {
    try {
        call();
    } catch (const KernelError& e) {
        if (!message.empty() && message != e.what()) {
            fail(std::string(what) + ": message was \"" + e.what() + "\", expected \"" + message + "\"");
        }
        return;
    }
    fail(std::string(what) + ": no KernelError");
}

/// The bytes of one fuzzer input, consumed front to back.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : next_(data), end_(data + size) {}

    bool empty() const { return next_ == end_; }

    /// Next byte, 0 once the input is used up.
    std::uint8_t byte() { return next_ == end_ ? 0 : *next_++; }

    /// A value in [0, n) from one byte (n at most 256; 0 for n == 0).
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : byte() % n; }

    /// True with probability about one in `n`.
    bool one_in(unsigned n) { return below(n) == 0; }

    /// Eight bytes, little-endian.
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return v;
    }

    /// An index, usually below `range`, sometimes at the extremes of 64 bits.
    Index index(std::uint64_t range) {
        const std::uint8_t b = byte();
        if (b < 0xF0 || range == 0) return range == 0 ? 0 : b % range;
        switch (b & 0x0F) {
            case 0: return std::numeric_limits<Index>::max();
            case 1: return std::numeric_limits<Index>::max() - 1;
            case 2: return Index{1} << 63;
            case 3: return Index{1} << 32;
            case 4: return 0xFFFFFFFFu;
            case 5: return 0xFFFF;  // around 2^16, where dense tables tend to end
            case 6: return 0x10000;
            case 7: return 0x10000 + byte();
            case 8: {
                const Index high = byte();
                return high << 8 | byte();
            }
            default: return u64();
        }
    }

    /// A 32-bit float: mostly values around the kernels' constants, also
    /// NaN, infinities, subnormals and raw bit patterns.
    float real() {
        static constexpr float table[] = {
            0.0f, -0.0f, 0.1f, 0.2f, 0.25f, 0.5f, 0.9f, 0.95f, 1.0f, 1.5f, 2.0f, 2.8f, 2.95f,
            3.0f, 4.0f, 4.9f, 5.0f, 7.0f, 20.0f, -1.0f, -0.5f, 0.01f, 0.011f, 0.015f, 0.04f,
            0.045f, 0.05f, 0.09f, 1.0f / 3.0f, 0.6f, 0.3f, 1.1f, 1e-45f, 1e-30f, 1e30f,
            3.4e38f, -3.4e38f, std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        };
        constexpr std::size_t n = sizeof(table) / sizeof(table[0]);
        const std::uint8_t b = byte();
        if (b < 0xC0) return table[b % n];
        if (b < 0xF0) return static_cast<float>(b - 0xC0) * 0.125f - 1.0f;  // -1 .. 4.875
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(byte()) << (8 * i);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    /// Up to `max_len` indices from `index(range)`; repeats happen.
    IndexList indices(std::size_t max_len, std::uint64_t range) {
        IndexList out(below(max_len + 1));
        for (Index& i : out) i = index(range);
        return out;
    }

    /// Up to `max_len` floats.
    FloatList reals(std::size_t max_len) {
        FloatList out(below(max_len + 1));
        for (float& f : out) f = real();
        return out;
    }

    /// Up to `max_lists` index lists of up to `max_len` indices each.
    IndexLists index_lists(std::size_t max_lists, std::size_t max_len, std::uint64_t range) {
        IndexLists out(below(max_lists + 1));
        for (IndexList& list : out) list = indices(max_len, range);
        return out;
    }

    /// Up to `max_entries` (target, weight) entries as they would be inserted
    /// one after the other (a repeated target keeps the last weight).
    std::vector<std::pair<Index, float>> entries(std::size_t max_entries, std::uint64_t range) {
        std::vector<std::pair<Index, float>> out(below(max_entries + 1));
        for (auto& [target, weight] : out) {
            target = index(range);
            weight = real();
        }
        return out;
    }

private:
    const std::uint8_t* next_;
    const std::uint8_t* end_;
};

}  // namespace orvela::fuzz
