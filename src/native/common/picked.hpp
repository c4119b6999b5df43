// Indices a kernel picked out of an index list it was given.
//
// A kernel whose result is drawn from its input (the neurons that fired are,
// in the usual regime, neurons that just received a spike) says for each
// result element where in the input the same value stands. Callers that
// still hold the input's objects can hand those back instead of making new
// ones; the values alone are the result.
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace orvela {

struct PickedIndices {
    /// Position value for an element that is not taken from the input.
    static constexpr std::uint32_t not_picked = UINT32_MAX;

    IndexList values;
    /// positions[k] < input size: input[positions[k]] == values[k].
    std::vector<std::uint32_t> positions;
};

}  // namespace orvela
