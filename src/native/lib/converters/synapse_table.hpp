// Result converter for synapse tables: nested dicts
// delay -> pre token -> post token -> weight.
//
// A table of millions of synapses repeats a few thousand tokens and, since
// weights are ratios of small counts, comparatively few distinct weights.
// Ints and floats are immutable, so each token gets one int object and equal
// weights share float objects: most entries then cost one dict insertion and
// no allocation. The conversion is bound by memory latency, so the objects of
// the entries a little ahead are prefetched.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/to_python.hpp"
#include "synapses/direct_synapses.hpp"

namespace orvela::binding {
namespace detail {

/// Inserts key -> value into `dict` without taking either reference.
inline void dict_set(PyObject* dict, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(dict, key, value) < 0) api_failed();
}

/// One int object per dense token id, owned here until the conversion ends.
/// All are created up front, in id order, so they lie close together in
/// memory; every token of a non-empty table is some dict's key.
class TokenInts {
public:
    explicit TokenInts(const IndexList& tokens) {
        objects_.reserve(tokens.size());
        // create() takes the interpreter's own objects below 257.
        for (const Index token : tokens) objects_.emplace_back(IntCache::create(token));
    }

    /// A borrowed reference to the int of dense id `id`.
    PyObject* get(std::size_t id) const { return objects_[id].get(); }
    void prefetch_slot(std::size_t id) const { __builtin_prefetch(&objects_[id]); }
    void prefetch_object(std::size_t id) const { __builtin_prefetch(objects_[id].get(), 1); }

private:
    std::vector<Ref> objects_;
};

/// Lets bit-equal weights share one float object: a direct-mapped table,
/// keyed by the weight's bits, of floats already put into the result. It
/// borrows them: the dict a float first went into keeps it alive for the
/// whole conversion. A collision only replaces the slot.
class SharedFloats {
public:
    /// A table for `entries` weights: about one slot per entry, up to a size
    /// that still catches most repeats of a large table's weights.
    explicit SharedFloats(std::size_t entries)
        : bits_(std::clamp(static_cast<int>(std::bit_width(entries)), 4, kMaxBits)),
          slots_(std::size_t{1} << bits_) {}

    /// Inserts key -> w into `dict`, with the float of an earlier equal weight
    /// when the table still holds it.
    void put(PyObject* dict, PyObject* key, float w) {
        Slot& slot = slots_[index(w)];
        if (slot.obj != nullptr && slot.bits == std::bit_cast<std::uint32_t>(w)) {
            dict_set(dict, key, slot.obj);
            return;
        }
        Ref fresh(checked(PyFloat_FromDouble(w)));
        dict_set(dict, key, fresh.get());
        slot = {std::bit_cast<std::uint32_t>(w), fresh.get()};
    }

    void prefetch_slot(float w) const { __builtin_prefetch(&slots_[index(w)]); }
    /// The float in w's slot, whether or not it is w's.
    void prefetch_object(float w) const {
        if (PyObject* obj = slots_[index(w)].obj) __builtin_prefetch(obj, 1);
    }

private:
    static constexpr int kMaxBits = 18;
    struct Slot {
        std::uint32_t bits = 0;
        PyObject* obj = nullptr;  ///< borrowed from the result
    };

    std::size_t index(float w) const { return (std::bit_cast<std::uint32_t>(w) * 0x9E3779B1u) >> (32 - bits_); }

    int bits_;
    std::vector<Slot> slots_;
};

/// Keeps the cyclic collector, the one way foreign code (finalizers) could
/// run during the conversion, from running while floats are borrowed.
class CollectorPause {
public:
    CollectorPause() noexcept : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace detail

template <class Id>
struct ToPython<synapses::SynapseTable<Id>> {
    static PyObject* convert(const synapses::SynapseTable<Id>& table) {
        // Slots are looked up this many entries ahead, objects half as far.
        constexpr std::size_t kAhead = 16;
        detail::CollectorPause pause;
        std::size_t entries = 0;
        for (const auto& level : table.levels) entries += level.posts.size();
        detail::TokenInts ints(table.tokens);
        detail::SharedFloats floats(entries);
        // Filled delay by delay, row by row: freeing the dicts later walks
        // memory in the order it was allocated.
        Ref result(detail::new_dict(table.levels.size()));
        for (std::size_t d = 0; d < table.levels.size(); ++d) {
            const auto& level = table.levels[d];
            const std::size_t size = level.posts.size();
            Ref pres(detail::new_dict(level.rows.size()));
            std::size_t e = 0;
            for (const auto& row : level.rows) {
                Ref posts(detail::new_dict(row.end - e));
                for (; e < row.end; ++e) {
                    if (e + kAhead < size) {
                        ints.prefetch_slot(level.posts[e + kAhead]);
                        floats.prefetch_slot(level.weights[e + kAhead]);
                    }
                    if (e + kAhead / 2 < size) {
                        ints.prefetch_object(level.posts[e + kAhead / 2]);
                        floats.prefetch_object(level.weights[e + kAhead / 2]);
                    }
                    floats.put(posts.get(), ints.get(level.posts[e]), level.weights[e]);
                }
                detail::dict_set(pres.get(), ints.get(row.pre), posts.get());
            }
            Ref delay(checked(PyLong_FromSize_t(d + 1)));
            detail::dict_set(result.get(), delay.get(), pres.get());
        }
        return result.release();
    }
};

}  // namespace orvela::binding
