// Result conversion for indices picked out of an index-list argument.
//
// When the argument was an exact list or tuple, each picked element is
// handed back as the caller's own int object instead of a new one: ints are
// immutable, so the result is the same list of values, built without an
// allocation per element. Every reused object is checked first (an exact
// int of the same value at that position), because the garbage collector
// may run Python code, and so change a list, while the result is built.
#pragma once

#include <climits>

#include "binding/errors.hpp"
#include "binding/python.hpp"
#include "binding/to_python.hpp"
#include "common/picked.hpp"

namespace orvela::binding {

namespace detail {
/// True when `obj` is an exact int of value v.
inline bool is_int_of(PyObject* obj, Index v) noexcept {
    if (!PyLong_CheckExact(obj)) return false;
    if (Index small = 0; small_int_value(obj, small)) return small == v;
    if (v > static_cast<Index>(LLONG_MAX)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(obj, &overflow);  // cannot fail on an exact int
    return overflow == 0 && x == static_cast<long long>(v);
}

/// The element at `pos` of an exact list or tuple, or null past its end.
inline PyObject* element_at(PyObject* seq, bool list, std::uint32_t pos) noexcept {
    const auto i = static_cast<Py_ssize_t>(pos);
    if (list) return i < PyList_GET_SIZE(seq) ? PyList_GET_ITEM(seq, i) : nullptr;
    return i < PyTuple_GET_SIZE(seq) ? PyTuple_GET_ITEM(seq, i) : nullptr;
}
}  // namespace detail

/// Picked from the argument the row names as its result source.
template <>
struct ToPython<PickedIndices> {
    static PyObject* convert(const PickedIndices& picked, PyObject* source) {
        const bool list = source != nullptr && PyList_CheckExact(source);
        if (!list && (source == nullptr || !PyTuple_CheckExact(source))) return to_python(picked.values);
        const std::size_t n = picked.values.size();
        Ref out(checked(PyList_New(static_cast<Py_ssize_t>(n))));
        for (std::size_t k = 0; k < n; ++k) {
            const Index v = picked.values[k];
            const std::uint32_t pos = picked.positions[k];
            PyObject* item = pos == PickedIndices::not_picked ? nullptr : detail::element_at(source, list, pos);
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k),
                            item != nullptr && detail::is_int_of(item, v) ? Py_NewRef(item) : to_python(v));
        }
        return out.release();
    }
};

}  // namespace orvela::binding
