// SDR overlap: shared distinct indices over the larger distinct count.
#pragma once

#include "common/types.hpp"

namespace orvela::sdr {

float calculate_sdr_overlap(const IndexList& sdr_a, const IndexList& sdr_b);

}  // namespace orvela::sdr
