// One result converter per native result type: native value -> new object.
//
// Containers are created at their final size and filled in the kernel's
// order. A NULL from an interpreter call that must not fail ends in
// api_failed(); partial results are released on every path.
#pragma once

#include <concepts>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binding/errors.hpp"
#include "binding/python.hpp"
#include "common/map_walk.hpp"
#include "common/types.hpp"

namespace orvela::binding {

template <class T, class = void>
struct ToPython;

/// A new reference to the Python form of `value`; an rvalue may be moved
/// into the result by converters that take one.
template <class T>
PyObject* to_python(T&& value) {
    return ToPython<std::remove_cvref_t<T>>::convert(std::forward<T>(value));
}

template <>
struct ToPython<float> {
    static PyObject* convert(float v) { return checked(PyFloat_FromDouble(v)); }
};

/// Reuses int objects for equal values while a result is being built.
///
/// Results keyed by tokens or targets (dicts of dicts, encoded batches,
/// weight tables) repeat the same values many times; ints are immutable, so
/// equal values can share one object. A small direct-mapped table holds the
/// ints created since the outermost IntCacheScope opened and is emptied when
/// it closes. It is process-wide and touched only under the interpreter lock;
/// filling it runs no Python code, and nested scopes (a conversion started
/// from code the garbage collector runs) simply share it.
class IntCache {
public:
    /// A new reference to an int of value v (v above the interpreter's own
    /// small-int cache).
    static PyObject* get(Index v) {
        IntCache& c = instance();
        if (c.depth_ == 0) return create(v);
        Slot& slot = c.slots_[(v * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
        if (slot.obj != nullptr && slot.value == v) return Py_NewRef(slot.obj);
        PyObject* obj = create(v);
        if (slot.obj == nullptr) {
            c.used_.push_back(static_cast<std::uint32_t>(&slot - c.slots_));
        } else {
            Py_DECREF(slot.obj);
        }
        slot = {v, Py_NewRef(obj)};
        return obj;
    }

    static PyObject* create(Index v) {
        if (v <= static_cast<Index>(LONG_MAX)) return checked(PyLong_FromLong(static_cast<long>(v)));
        return checked(PyLong_FromUnsignedLongLong(v));
    }

private:
    friend class IntCacheScope;
    static constexpr int kBits = 16;
    struct Slot {
        Index value;
        PyObject* obj;
    };

    static IntCache& instance();
    void release() noexcept;

    Slot slots_[std::size_t{1} << kBits] = {};
    std::vector<std::uint32_t> used_;  ///< filled slots; reserved for all of them
    int depth_ = 0;
};

/// Keeps the int cache active while a result is converted.
class IntCacheScope {
public:
    IntCacheScope() noexcept { ++IntCache::instance().depth_; }
    ~IntCacheScope() {
        IntCache& c = IntCache::instance();
        if (--c.depth_ == 0) c.release();
    }
    IntCacheScope(const IntCacheScope&) = delete;
    IntCacheScope& operator=(const IntCacheScope&) = delete;
};

template <>
struct ToPython<Index> {
    static PyObject* convert(Index v) {
        // The interpreter caches small ints itself.
        if (v < 257) return checked(PyLong_FromLong(static_cast<long>(v)));
        return IntCache::get(v);
    }
};

template <class T>
struct ToPython<std::vector<T>> {
    static PyObject* convert(const std::vector<T>& v) {
        Ref list(checked(PyList_New(static_cast<Py_ssize_t>(v.size()))));
        for (std::size_t i = 0; i < v.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(v[i]));
        }
        return list.release();
    }
};

template <class A, class B>
struct ToPython<std::pair<A, B>> {
    static PyObject* convert(const std::pair<A, B>& v) {
        Ref tuple(checked(PyTuple_New(2)));
        PyTuple_SET_ITEM(tuple.get(), 0, to_python(v.first));
        PyTuple_SET_ITEM(tuple.get(), 1, to_python(v.second));
        return tuple.release();
    }
};

template <class... T>
struct ToPython<std::tuple<T...>> {
    template <class Tuple>
    static PyObject* convert(Tuple&& v) {
        Ref tuple(checked(PyTuple_New(sizeof...(T))));
        fill(tuple.get(), std::forward<Tuple>(v), std::index_sequence_for<T...>{});
        return tuple.release();
    }

private:
    template <class Tuple, std::size_t... I>
    static void fill(PyObject* tuple, Tuple&& v, std::index_sequence<I...>) {
        (PyTuple_SET_ITEM(tuple, I, to_python(std::get<I>(std::forward<Tuple>(v)))), ...);
    }
};

/// A kernel result of one of several types.
template <class... T>
struct ToPython<std::variant<T...>> {
    static PyObject* convert(const std::variant<T...>& v) {
        return std::visit([](const auto& alternative) { return to_python(alternative); }, v);
    }
};

namespace detail {
/// A dict with room for `n` entries.
PyObject* new_dict(std::size_t n);

/// Inserts key -> value into `dict`, taking both references.
inline void dict_put(PyObject* dict, PyObject* key, PyObject* value) {
    Ref k(key);
    Ref v(value);
    if (PyDict_SetItem(dict, k.get(), v.get()) < 0) api_failed();
}
}  // namespace detail

template <class K, class V>
struct ToPython<HashMap<K, V>> {
    static PyObject* convert(const HashMap<K, V>& map) {
        Ref dict(detail::new_dict(map.size()));
        visit_entries(map, [&dict](const K& key, const V& value) {
            Ref k(to_python(key));
            PyObject* v = to_python(value);
            detail::dict_put(dict.get(), k.release(), v);
        });
        return dict.release();
    }
};


/// A native type that lists its own (index -> float) entries: converted to a
/// dict like a weight map.
template <class T>
concept EntryList = requires(const T& t) {
    { t.entry_count() } -> std::convertible_to<std::size_t>;
    t.for_each_entry([](Index, float) {});
};

template <EntryList T>
struct ToPython<T, void> {
    static PyObject* convert(const T& entries) {
        Ref dict(detail::new_dict(entries.entry_count()));
        entries.for_each_entry([&dict](Index key, float value) {
            Ref k(to_python(key));
            PyObject* v = to_python(value);
            detail::dict_put(dict.get(), k.release(), v);
        });
        return dict.release();
    }
};

/// Results whose ints repeat (keys of dicts, positions of nested lists) are
/// built with the int cache active.
template <class T>
inline constexpr bool repeats_ints = false;
template <class K, class V>
inline constexpr bool repeats_ints<HashMap<K, V>> = !std::is_arithmetic_v<V>;  // flat: keys are distinct
template <class T>
inline constexpr bool repeats_ints<std::vector<T>> = repeats_ints<T> || !std::is_arithmetic_v<T>;
template <class A, class B>
inline constexpr bool repeats_ints<std::pair<A, B>> = false;
template <class... T>
inline constexpr bool repeats_ints<std::tuple<T...>> = (repeats_ints<T> || ...);

}  // namespace orvela::binding
