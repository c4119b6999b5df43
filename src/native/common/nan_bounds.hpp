// Bounds whose NaN behaviour is part of the learning rules: a NaN value is
// treated as missing and the bound is returned, as a min or max that ignores
// a NaN operand does.
#pragma once

namespace orvela {

/// min(x, ceiling); a NaN x yields the ceiling.
constexpr float cap_at(float x, float ceiling) noexcept { return x < ceiling ? x : ceiling; }

/// max(x, floor); a NaN x yields the floor.
constexpr float floor_at(float x, float floor) noexcept { return x > floor ? x : floor; }

}  // namespace orvela
