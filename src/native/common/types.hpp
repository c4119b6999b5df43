// The native value types shared by kernels and the binding layer.
//
// Each alias names one kind of value that crosses the Python boundary; the
// binding layer has one converter per alias, so a kernel states what it takes
// and returns simply by using these types in its signature.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "common/seeded_hash.hpp"

namespace orvela {

/// Neuron index, token, expert, identifier or count.
using Index = std::uint64_t;
using IndexList = std::vector<Index>;
using FloatList = std::vector<float>;
/// A token batch, or a spike history (element d = spikes at delay d).
using IndexLists = std::vector<IndexList>;

template <class K, class V>
using HashMap = boost::unordered_flat_map<K, V, SeededHash>;
template <class K>
using HashSet = boost::unordered_flat_set<K, SeededHash>;

/// Synapses leaving one source: target index -> 32-bit weight.
using WeightMap = HashMap<Index, float>;
using WeightMaps = std::vector<WeightMap>;

}  // namespace orvela
