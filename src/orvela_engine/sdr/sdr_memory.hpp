// ScalableSDRMemory: an associative memory of SDRs searched by query coverage.
#pragma once

#include "common/types.hpp"

namespace orvela::sdr {

class ScalableSDRMemory {
public:
    explicit ScalableSDRMemory(float threshold);

    void add_memory(Index mem_id, const IndexList& sdr);
    std::vector<std::pair<Index, float>> search(const IndexList& query_sdr, Index top_k) const;
    void clear();
    Index memory_count() const;

private:
    float threshold_;
};

}  // namespace orvela::sdr
