// The out-of-line halves of the argument converters: the dict walk and the
// numpy buffer reader.

#include <cstring>
#include <new>

#include "binding/errors.hpp"
#include "binding/from_python.hpp"

namespace orvela::binding {

// Accepts dict subclasses too, but walks their stored entries directly, so an overridden __iter__
// or items() is not consulted. On failure `out` may hold the entries converted so far.
bool FromPython<WeightMap>::convert(PyObject* obj, WeightMap& out) noexcept {
    if (!PyDict_Check(obj)) return conversion_error(obj, "PyDict");
    try {
        const Py_ssize_t start_size = PyDict_GET_SIZE(obj);
        out.clear();
        out.reserve(static_cast<std::size_t>(start_size));
        Py_ssize_t pos = 0;
        Py_ssize_t seen = 0;
        PyObject *key = nullptr, *value = nullptr;
        for (;;) {
            // Checked before every step because converting a key or value can run Python code that
            // resizes the dict, which would make `pos` meaningless.
            if (PyDict_GET_SIZE(obj) != start_size) {
                set_internal_error("dictionary changed size during iteration");
                return false;
            }
            if (!PyDict_Next(obj, &pos, &key, &value)) break;
            // Catches changes that keep the size: if one key is deleted and another added in a
            // dict of 2, the walk may yield a third entry.
            if (seen == start_size) {
                set_internal_error("dictionary keys changed during iteration");
                return false;
            }
            ++seen;
            // The conversions may run Python code that drops these entries.
            Ref k = Ref::borrow(key);
            Ref v = Ref::borrow(value);
            Index index = 0;
            float weight = 0.0f;
            if (!FromPython<Index>::convert(k.get(), index)) return false;
            if (!FromPython<float>::convert(v.get(), weight)) return false;
            // Different keys can give the same index, such as 1 and an object whose __index__
            // returns 1; the later entry wins.
            out.insert_or_assign(index, weight);
        }
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

namespace detail {

bool is_ndarray(PyObject* obj) noexcept {
    // numpy's array type is a static type; a Python class can borrow its
    // name but is always a heap type.
    const PyTypeObject* type = Py_TYPE(obj);
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, "numpy.ndarray") == 0;
}

bool open_array(PyObject* obj, Py_buffer& view, ArrayView& out) noexcept {
    // Asks for format and strides, and accepts read-only arrays. The error is cleared because
    // false only sends the caller to the general path.
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    const char* format = view.format ? view.format : "B";
    // "<i" becomes "i", while ">i" keeps its prefix, fails the one-character test and leaves
    // `kind` at 0.
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    char kind = 0;
    int size = 0;
    if (format[0] != '\0' && format[1] == '\0') {
        switch (format[0]) {
            case 'b': kind = 'i'; size = 1; break;
            case 'h': kind = 'i'; size = 2; break;
            case 'i': kind = 'i'; size = 4; break;
            case 'l': case 'q': case 'n': kind = 'i'; size = 8; break;
            case 'B': kind = 'u'; size = 1; break;
            case 'H': kind = 'u'; size = 2; break;
            case 'I': kind = 'u'; size = 4; break;
            case 'L': case 'Q': case 'N': kind = 'u'; size = 8; break;
            case 'f': kind = 'f'; size = 4; break;
            case 'd': kind = 'f'; size = 8; break;
            default: break;
        }
    }
    // The itemsize test also rejects 'l' where a long has 4 bytes. On success the view stays open,
    // and the caller must release it after reading.
    if (kind == 0 || view.ndim != 1 || view.itemsize != size || view.shape == nullptr) {
        PyBuffer_Release(&view);
        return false;
    }
    out.data = static_cast<const char*>(view.buf);
    out.length = view.shape[0];
    // Negative for a reversed array: with 4-byte items the stride is -4, and element 2 lies at
    // data - 8.
    out.stride = view.strides ? view.strides[0] : view.itemsize;
    out.kind = kind;
    out.itemsize = size;
    return true;
}

}  // namespace detail

}  // namespace orvela::binding
