#include "sdr/seeded_generator.hpp"

#include "common/kernel_error.hpp"

namespace orvela::sdr {

SeededGenerator::SeededGenerator(std::uint64_t) noexcept {}
std::uint64_t SeededGenerator::draw_u64() noexcept { return 0; }
std::uint64_t SeededGenerator::draw_below(std::uint64_t) { throw KernelError("not implemented"); }

}  // namespace orvela::sdr
