// Named state arrays at the boundary of the state module.
//
// StateArraysArg reads a dict from str to buffer objects (numpy arrays) as
// the arrays of a state, each borrowed for the call; the element type, the
// dimensions and the length come from the buffer, and the state codec checks
// them (so every message about a key comes from one place). NamedArrays
// become a list of (name, is_scalar, buffer) tuples, each buffer a native
// array object that numpy wraps without a copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/errors.hpp"
#include "binding/from_python.hpp"
#include "binding/python.hpp"
#include "binding/to_python.hpp"
#include "checkpoint/state_arrays.hpp"
#include "lib/converters/array_args.hpp"

namespace orvela::binding {

/// The arrays of a state, their buffers held open for the call.
class StateArraysArg {
public:
    StateArraysArg() = default;
    StateArraysArg(const StateArraysArg&) = delete;
    StateArraysArg& operator=(const StateArraysArg&) = delete;
    ~StateArraysArg() {
        for (Py_buffer& view : buffers_) PyBuffer_Release(&view);
    }

    const std::vector<checkpoint::ArrayView>& arrays() const noexcept { return arrays_; }

private:
    friend struct FromPython<StateArraysArg>;
    std::vector<checkpoint::ArrayView> arrays_;
    std::vector<Py_buffer> buffers_;
};

namespace detail {

/// The element type a buffer format names (native byte order only).
inline checkpoint::ElementType element_type(const char* format, Py_ssize_t itemsize) noexcept {
    checkpoint::ElementType type{'?', static_cast<std::size_t>(itemsize)};
    if (format == nullptr) format = "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == '\0' || format[1] != '\0') return type;
    switch (format[0]) {
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': type.kind = 'u'; break;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': type.kind = 'i'; break;
        case 'e': case 'f': case 'd': type.kind = 'f'; break;
        case '?': type.kind = 'b'; break;
        default: break;
    }
    return type;
}

}  // namespace detail

template <>
struct FromPython<StateArraysArg> {
    static bool convert(PyObject* obj, StateArraysArg& out) {
        if (!PyDict_CheckExact(obj)) {
            PyErr_Format(PyExc_TypeError, "'%s' object is not a dict of arrays", Py_TYPE(obj)->tp_name);
            return false;
        }
        // The items, held: a buffer export may run code that changes the dict.
        Ref items(PyDict_Items(obj));
        if (!items) return false;
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        out.arrays_.reserve(static_cast<std::size_t>(n));
        out.buffers_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            PyObject* key = PyTuple_GET_ITEM(item, 0);
            PyObject* value = PyTuple_GET_ITEM(item, 1);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_ValueError, "state keys are strings, not '%s'", Py_TYPE(key)->tp_name);
                return false;
            }
            Py_ssize_t size = 0;
            const char* name = PyUnicode_AsUTF8AndSize(key, &size);
            if (name == nullptr) return false;
            Py_buffer view{};
            if (PyObject_GetBuffer(value, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError, "%s: '%s' object is not a C-contiguous array", name,
                             Py_TYPE(value)->tp_name);
                return false;
            }
            out.buffers_.push_back(view);
            if (view.itemsize <= 0 || reinterpret_cast<std::uintptr_t>(view.buf) % view.itemsize != 0) {
                PyErr_Format(PyExc_ValueError, "%s: the array is not aligned", name);
                return false;
            }
            checkpoint::ArrayView array;
            array.name.assign(name, static_cast<std::size_t>(size));
            array.type = detail::element_type(view.format, view.itemsize);
            array.ndim = view.ndim;
            array.length = static_cast<std::size_t>(view.len / view.itemsize);
            array.data = view.buf;
            out.arrays_.push_back(std::move(array));
        }
        return true;
    }
};

template <>
struct ToPython<checkpoint::NamedArrays> {
    static PyObject* convert(checkpoint::NamedArrays&& arrays) {
        Ref list(PyList_New(static_cast<Py_ssize_t>(arrays.size())));
        if (!list) throw PythonError{};
        for (std::size_t i = 0; i < arrays.size(); ++i) {
            checkpoint::NamedArray& a = arrays[i];
            Ref buffer(std::visit([](auto& values) { return to_python(std::move(values)); }, a.values));
            if (!buffer) throw PythonError{};
            PyObject* entry = Py_BuildValue("(sOO)", a.name, a.scalar ? Py_True : Py_False, buffer.get());
            if (entry == nullptr) throw PythonError{};
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
        }
        return list.release();
    }
};

}  // namespace orvela::binding
