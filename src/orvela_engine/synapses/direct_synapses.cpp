#include "synapses/direct_synapses.hpp"

#include "common/kernel_error.hpp"

namespace orvela::synapses {

DirectSynapses build_direct_synapses(const IndexList&, Index) { throw KernelError("not implemented"); }

}  // namespace orvela::synapses
