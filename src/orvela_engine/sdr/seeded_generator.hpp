// SeededGenerator: the deterministic generator behind token encoding.
#pragma once

#include <cstdint>

namespace orvela::sdr {

class SeededGenerator {
public:
    explicit SeededGenerator(std::uint64_t seed) noexcept;
    std::uint64_t draw_u64() noexcept;
    std::uint64_t draw_below(std::uint64_t bound);
};

}  // namespace orvela::sdr
