// Ragged: a sequence of lists held flat, as offsets into one array of values.
//
// List i is values[offsets[i] .. offsets[i + 1]); there are offsets.size() - 1
// lists. Array calls take and return their batches in this shape, so a batch
// of any size is two buffers and no object per element. Offsets are signed
// 64-bit, the type numpy indexes with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/array_buffer.hpp"
#include "common/kernel_error.hpp"
#include "common/types.hpp"

namespace orvela {

/// A caller's argument that no conversion could catch (offsets out of order,
/// arrays of different lengths, counts that do not belong together). The
/// boundary raises it as ValueError.
struct InvalidArgument : KernelError {
    using KernelError::KernelError;
};

using Offsets = ArrayBuffer<std::int64_t>;

template <class T>
struct Ragged {
    std::span<const std::int64_t> offsets;
    std::span<const T> values;

    std::size_t size() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::span<const T> operator[](std::size_t i) const noexcept {
        return values.subspan(static_cast<std::size_t>(offsets[i]),
                              static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    }
};

/// Throws InvalidArgument unless `offsets` has at least one entry, none
/// negative, never decreasing, the last within `values` values; `what` names
/// the argument in the message.
inline void check_offsets(std::span<const std::int64_t> offsets, std::size_t values,
                          const char* what = "offsets") {
    if (offsets.empty()) throw InvalidArgument(std::string(what) + " must hold at least one entry");
    if (offsets.front() < 0) throw InvalidArgument(std::string(what) + " must not be negative");
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) {
            throw InvalidArgument(std::string(what) + " must be non-decreasing (entry " + std::to_string(i) +
                                  " is below entry " + std::to_string(i - 1) + ")");
        }
    }
    if (static_cast<std::uint64_t>(offsets.back()) > values) {
        throw InvalidArgument(std::string(what) + " overrun the values: the last offset is " +
                              std::to_string(offsets.back()) + " but there are " + std::to_string(values) +
                              " values");
    }
}

/// Copies list `span` into `out`, reusing its capacity (kernels taking an
/// IndexList are then called without an allocation per list).
inline void assign_list(IndexList& out, std::span<const Index> span) {
    out.assign(span.begin(), span.end());
}

/// Checks `spikes`, then calls step(list) on each of its lists in order and
/// appends what each returns (an IndexList) to `values`, one offset per
/// step: the ragged result of a sequence of single-step calls.
template <class Step>
void run_steps(Ragged<Index> spikes, Offsets& offsets, ArrayBuffer<Index>& values, Step&& step) {
    check_offsets(spikes.offsets, spikes.values.size(), "offsets");
    offsets.reserve(spikes.size() + 1);
    offsets.push_back(0);
    IndexList input;
    for (std::size_t s = 0; s < spikes.size(); ++s) {
        assign_list(input, spikes[s]);
        const IndexList out = step(input);
        values.insert(values.end(), out.begin(), out.end());
        offsets.push_back(static_cast<std::int64_t>(values.size()));
    }
}

}  // namespace orvela
