// Whole-map traversal of the flat hash maps, for the hot loops of kernels
// and result conversion.
//
// Boost's flat map iterators advance slot by slot with a data-dependent
// branch per step; erase_if walks the group masks directly and is several
// times faster on maps of any size. Boost 1.81 exposes that walk only through
// erase_if, so both helpers are built on it. The order is an iterator loop's
// (groups ascending, slots ascending within a group).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

namespace orvela {

/// Calls f(key, value&) on every entry of `map`, in iteration order.
/// `f` must not insert into or erase from `map`.
template <class Map, class F>
void visit_entries(Map& map, F&& f) {
    boost::unordered::erase_if(map, [&f](typename Map::value_type& entry) {
        f(entry.first, entry.second);
        return false;
    });
}

/// Read-only walk: f(key, const value&). The map is not modified (no entry
/// is erased), so walking through a non-const view is sound.
template <class Map, class F>
void visit_entries(const Map& map, F&& f) {
    visit_entries(const_cast<Map&>(map), [&f](const auto& key, const auto& value) { f(key, value); });
}

/// Calls f(key, value&) on every entry and erases those for which it returns
/// true, in one pass.
template <class Map, class F>
void update_entries(Map& map, F&& f) {
    boost::unordered::erase_if(map, [&f](typename Map::value_type& entry) {
        return f(entry.first, entry.second);
    });
}

}  // namespace orvela
