// Plain ordered models that the fuzz targets run beside the kernels.
//
// A model keeps the same numbers as a kernel in std::map, so a target can
// replay every operation on both and compare the complete state afterwards.
// Ordered maps make the comparison independent of hash iteration order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "fuzz_input.hpp"

namespace orvela::fuzz {

/// Target index -> weight, ordered.
using ModelMap = std::map<Index, float>;
using ModelMaps = std::vector<ModelMap>;

/// Requires that `actual` holds exactly the keys of `model`, with the same values.
template <class Map>
void require_same_map(const Map& actual, const ModelMap& model, const std::string& what) {
    if (actual.size() != model.size()) {
        fail(what + ": " + std::to_string(actual.size()) + " entries, expected " +
             std::to_string(model.size()));
    }
    for (const auto& [key, value] : model) {
        const auto found = actual.find(key);
        if (found == actual.end()) fail(what + ": key " + std::to_string(key) + " missing");
        if (!same(found->second, value)) {
            fail(what + ": key " + std::to_string(key) + " holds " + show(found->second) +
                 ", expected " + show(value));
        }
    }
}

/// Requires row-by-row equality of a table of weight maps with its model.
template <class Maps>
void require_same_maps(const Maps& actual, const ModelMaps& model, const std::string& what) {
    if (actual.size() != model.size()) {
        fail(what + ": " + std::to_string(actual.size()) + " rows, expected " +
             std::to_string(model.size()));
    }
    for (std::size_t r = 0; r < model.size(); ++r) {
        require_same_map(actual[r], model[r], what + " row " + std::to_string(r));
    }
}

/// Builds a kernel map and its model from decoded entries (last weight wins).
inline void fill_map(const std::vector<std::pair<Index, float>>& entries, WeightMap& map,
                     ModelMap& model) {
    for (const auto& [target, weight] : entries) {
        map[target] = weight;
        model[target] = weight;
    }
}

}  // namespace orvela::fuzz
