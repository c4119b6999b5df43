/*
 * Answers every batch encoding call by throwing KernelError, whatever the arguments.
 */
#include "sdr/token_batch.hpp"

#include "common/kernel_error.hpp"

namespace orvela::sdr {

EncodedBatch batch_tokens_to_sdr(const IndexLists&, Index, float, Index) {
    throw KernelError("not implemented");
}

}  // namespace orvela::sdr
