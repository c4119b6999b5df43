// One result converter per native result type: native value -> new object.
//
// Containers are created at their final size and filled in the kernel's
// order. A NULL from an interpreter call that must not fail ends in
// api_failed(); partial results are released on every path.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "binding/python.hpp"
#include "common/map_walk.hpp"
#include "common/types.hpp"

namespace orvela::binding {

template <class T, class = void>
struct Result;

template <class T>
PyObject* to_python(const T& value) {
    return Result<std::remove_cvref_t<T>>::convert(value);
}

template <>
struct Result<float> {
    static PyObject* convert(float v) { return checked(PyFloat_FromDouble(v)); }
};

template <>
struct Result<Index> {
    static PyObject* convert(Index v) {
        // Small values go through the interpreter's cached ints.
        if (v <= static_cast<Index>(LONG_MAX)) return checked(PyLong_FromLong(static_cast<long>(v)));
        return checked(PyLong_FromUnsignedLongLong(v));
    }
};

template <class T>
struct Result<std::vector<T>> {
    static PyObject* convert(const std::vector<T>& v) {
        Ref list(checked(PyList_New(static_cast<Py_ssize_t>(v.size()))));
        for (std::size_t i = 0; i < v.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(v[i]));
        }
        return list.release();
    }
};

template <class A, class B>
struct Result<std::pair<A, B>> {
    static PyObject* convert(const std::pair<A, B>& v) {
        Ref tuple(checked(PyTuple_New(2)));
        PyTuple_SET_ITEM(tuple.get(), 0, to_python(v.first));
        PyTuple_SET_ITEM(tuple.get(), 1, to_python(v.second));
        return tuple.release();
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
struct Result<HashMap<K, V>> {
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

template <class K, class V>
struct Result<DictItems<K, V>> {
    static PyObject* convert(const DictItems<K, V>& d) {
        Ref dict(detail::new_dict(d.items.size()));
        for (const auto& [key, value] : d.items) {
            Ref k(to_python(key));
            PyObject* v = to_python(value);
            detail::dict_put(dict.get(), k.release(), v);
        }
        return dict.release();
    }
};

}  // namespace orvela::binding
