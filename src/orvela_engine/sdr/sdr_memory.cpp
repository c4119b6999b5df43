#include "sdr/sdr_memory.hpp"

#include "common/kernel_error.hpp"

namespace orvela::sdr {

ScalableSDRMemory::ScalableSDRMemory(float threshold) : threshold_(threshold) {}
void ScalableSDRMemory::add_memory(Index, const IndexList&) { throw KernelError("not implemented"); }
std::vector<std::pair<Index, float>> ScalableSDRMemory::search(const IndexList&, Index) const {
    throw KernelError("not implemented");
}
void ScalableSDRMemory::clear() { throw KernelError("not implemented"); }
Index ScalableSDRMemory::memory_count() const { throw KernelError("not implemented"); }

}  // namespace orvela::sdr
