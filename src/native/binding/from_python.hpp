// One converter per parameter kind: Python object -> native value.
//
// Each `FromPython<T>::convert(obj, out)` returns false with a Python exception
// set. Fast paths (exact int, exact float, exact list/tuple, exact dict,
// one-dimensional numpy integer and float arrays) live inside the converters
// and give exactly the results of the general path; anything unusual, and
// every error, goes through the general path so each message has one source.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "binding/python.hpp"
#include "common/types.hpp"

namespace orvela::binding {

template <class T>
struct FromPython;

// ---------------------------------------------------------------- scalars

// The scalar converters run once per element of a sequence: they are kept
// inline so that a sequence's loop stays one function.

template <>
struct FromPython<Index> {
    [[gnu::always_inline]] static bool convert(PyObject* obj, Index& out) noexcept {
        if (PyLong_CheckExact(obj)) {
            if (small_int_value(obj, out)) return true;
            out = PyLong_AsUnsignedLongLong(obj);
            return !(out == static_cast<Index>(-1) && PyErr_Occurred());
        }
        Ref index(PyNumber_Index(obj));
        if (!index) return false;
        out = PyLong_AsUnsignedLongLong(index.get());
        return !(out == static_cast<Index>(-1) && PyErr_Occurred());
    }
};

template <>
struct FromPython<float> {
    [[gnu::always_inline]] static bool convert(PyObject* obj, float& out) noexcept {
        double value;
        if (PyFloat_Check(obj)) {
            value = PyFloat_AS_DOUBLE(obj);
        } else {
            value = PyFloat_AsDouble(obj);
            if (value == -1.0 && PyErr_Occurred()) return false;
        }
        out = static_cast<float>(value);
        return true;
    }
};

template <>
struct FromPython<bool> {
    static bool convert(PyObject* obj, bool& out) noexcept {
        if (!Py_IS_TYPE(obj, &PyBool_Type)) return conversion_error(obj, "PyBool");
        out = obj == Py_True;
        return true;
    }
};

/// Raw object: handed to the callable unconverted (borrowed for the call).
template <>
struct FromPython<PyObject*> {
    static bool convert(PyObject* obj, PyObject*& out) noexcept {
        out = obj;
        return true;
    }
};

// ---------------------------------------------------------------- mappings

template <>
struct FromPython<WeightMap> {
    static bool convert(PyObject* obj, WeightMap& out) noexcept;
};

// ---------------------------------------------------------------- sequences

namespace detail {

/// Elements of a one-dimensional numpy array, read through the buffer
/// protocol. `kind` is 'i' (signed), 'u' (unsigned) or 'f' (float).
struct ArrayView {
    const char* data = nullptr;
    Py_ssize_t length = 0;
    Py_ssize_t stride = 0;
    char kind = 0;
    int itemsize = 0;
};

/// True for an exact numpy.ndarray (the only type whose buffer we trust to
/// match its iteration).
bool is_ndarray(PyObject* obj) noexcept;

/// Opens a one-dimensional integer or float buffer; false (no error set)
/// when the array has another shape, dtype or byte order.
bool open_array(PyObject* obj, Py_buffer& view, ArrayView& out) noexcept;

template <class T>
T array_element(const ArrayView& a, Py_ssize_t i, bool& representable) noexcept {
    const char* p = a.data + i * a.stride;
    auto load = [p](auto tag) {
        decltype(tag) v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    std::int64_t s = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    switch (a.kind) {
        case 'i':
            switch (a.itemsize) {
                case 1: s = load(std::int8_t{}); break;
                case 2: s = load(std::int16_t{}); break;
                case 4: s = load(std::int32_t{}); break;
                default: s = load(std::int64_t{}); break;
            }
            if constexpr (std::is_same_v<T, Index>) {
                if (s < 0) representable = false;
                return static_cast<Index>(s);
            } else {
                // The general path goes int -> double -> float.
                return static_cast<float>(static_cast<double>(s));
            }
        case 'u':
            switch (a.itemsize) {
                case 1: u = load(std::uint8_t{}); break;
                case 2: u = load(std::uint16_t{}); break;
                case 4: u = load(std::uint32_t{}); break;
                default: u = load(std::uint64_t{}); break;
            }
            if constexpr (std::is_same_v<T, Index>) {
                return u;
            } else {
                return static_cast<float>(static_cast<double>(u));
            }
        default:
            if constexpr (std::is_same_v<T, Index>) {
                representable = false;
                return 0;
            } else {
                d = a.itemsize == 4 ? static_cast<double>(load(float{})) : load(double{});
                return static_cast<float>(d);
            }
    }
}

/// Array fast path for index and float lists. Returns true when it produced
/// the result; false (no error set, `out` empty) to fall back.
template <class T>
bool convert_array(PyObject* obj, std::vector<T>& out) {
    if constexpr (!(std::is_same_v<T, Index> || std::is_same_v<T, float>)) {
        return false;
    } else {
        if (!is_ndarray(obj)) return false;
        Py_buffer view;
        ArrayView a;
        if (!open_array(obj, view, a)) return false;
        if constexpr (std::is_same_v<T, Index>) {
            if (a.kind == 'f') {
                PyBuffer_Release(&view);
                return false;
            }
        }
        bool representable = true;
        out.resize(static_cast<std::size_t>(a.length));
        for (Py_ssize_t i = 0; i < a.length; ++i) out[i] = array_element<T>(a, i, representable);
        PyBuffer_Release(&view);
        if (!representable) out.clear();
        return representable;
    }
}

/// Capacity to reserve from a length hint. The hint may lie, and nested
/// sequences multiply what it costs, so it is capped; growth does the rest.
inline std::size_t reserve_hint(Py_ssize_t n) noexcept {
    constexpr Py_ssize_t kCap = Py_ssize_t{1} << 10;
    return n < 0 ? 0 : static_cast<std::size_t>(n < kCap ? n : kCap);
}

}  // namespace detail

template <class T>
struct FromPython<std::vector<T>> {
    static bool convert(PyObject* obj, std::vector<T>& out) {
        out.clear();
        if (PyUnicode_Check(obj)) return str_refusal();
        if (PyList_CheckExact(obj)) {
            // As the list iterator does: re-read the length at every step,
            // since an element's __index__ may change the list.
            out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
                if constexpr (std::is_same_v<T, Index>) {
                    // A small exact int runs no code: no need to hold it.
                    PyObject* element = PyList_GET_ITEM(obj, i);
                    if (Index v = 0; PyLong_CheckExact(element) && small_int_value(element, v)) {
                        out.push_back(v);
                        continue;
                    }
                }
                Ref item = Ref::borrow(PyList_GET_ITEM(obj, i));
                T value{};
                if (!FromPython<T>::convert(item.get(), value)) return false;
                out.push_back(std::move(value));
            }
            return true;
        }
        if (PyTuple_CheckExact(obj)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(obj);
            out.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                T value{};
                if (!FromPython<T>::convert(PyTuple_GET_ITEM(obj, i), value)) return false;
                out.push_back(std::move(value));
            }
            return true;
        }
        if (detail::convert_array(obj, out)) return true;
        if (!PySequence_Check(obj)) return conversion_error(obj, "Sequence");
        const Py_ssize_t hint = PySequence_Size(obj);
        if (hint < 0) PyErr_Clear();
        out.reserve(detail::reserve_hint(hint));
        Ref iter(PyObject_GetIter(obj));
        if (!iter) return false;
        while (Ref item{PyIter_Next(iter.get())}) {
            T value{};
            if (!FromPython<T>::convert(item.get(), value)) return false;
            out.push_back(std::move(value));
        }
        return !PyErr_Occurred();
    }
};

}  // namespace orvela::binding
