// Parameter and result kinds of the array calls.
//
// Array arguments arrive as one-dimensional C-contiguous buffers of exactly
// the element type (the package's Python front normalises whatever the
// caller passed). Values are borrowed for the call, the buffer held until
// the result is built; offsets are copied, so no thread can move a bound
// after the kernel checked it. A kernel's InvalidArgument becomes ValueError
// through Checked, built once the lock is held again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binding/errors.hpp"
#include "binding/from_python.hpp"
#include "binding/native_array.hpp"
#include "binding/python.hpp"
#include "binding/to_python.hpp"
#include "common/array_buffer.hpp"
#include "common/ragged.hpp"
#include "synapses/direct_counts.hpp"

namespace orvela::binding {

namespace detail {

/// Whether a buffer format names an integer or float of type T (a byte
/// order or size prefix of '@', '=' or '<' allowed on this little-endian
/// platform).
template <class T>
bool format_matches(const char* format) noexcept {
    if (format == nullptr) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    const char c = format[0];
    if constexpr (std::is_same_v<T, float>) {
        return c == 'f';
    } else if constexpr (std::is_unsigned_v<T>) {
        return c == 'Q' || c == 'L' || c == 'I' || c == 'H' || c == 'B';
    } else {
        return c == 'q' || c == 'l' || c == 'i' || c == 'h' || c == 'b';
    }
}

/// Type name of T in messages.
template <class T>
constexpr const char* element_name() {
    if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    else return "int64";
}

}  // namespace detail

/// A one-dimensional C-contiguous buffer of T, borrowed for the call.
template <class T>
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(BufferView&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}
    BufferView& operator=(BufferView&& other) noexcept {
        if (this != &other) {
            release();
            view_ = other.view_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    std::span<const T> span() const noexcept {
        if (!held_) return {};
        return {static_cast<const T*>(view_.buf), static_cast<std::size_t>(view_.len / sizeof(T))};
    }

    /// Opens `obj`'s buffer; false with TypeError set unless it is 1-D,
    /// C-contiguous and of elements of type T.
    bool open(PyObject* obj) noexcept {
        release();
        if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return refuse(obj);
        }
        held_ = true;
        if (view_.ndim != 1 || view_.itemsize != static_cast<Py_ssize_t>(sizeof(T)) ||
            !detail::format_matches<T>(view_.format)) {
            release();
            return refuse(obj);
        }
        return true;
    }

private:
    bool refuse(PyObject* obj) noexcept {
        PyErr_Format(PyExc_TypeError, "'%s' object is not a 1-D C-contiguous %s array", Py_TYPE(obj)->tp_name,
                     detail::element_name<T>());
        return false;
    }
    void release() noexcept {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

    Py_buffer view_{};
    bool held_ = false;
};

template <class T>
struct FromPython<BufferView<T>> {
    static bool convert(PyObject* obj, BufferView<T>& out) noexcept { return out.open(obj); }
};

/// Offsets of a ragged batch, copied out of the caller's int64 array.
struct OffsetArray {
    Offsets values;
};

template <>
struct FromPython<OffsetArray> {
    static bool convert(PyObject* obj, OffsetArray& out) {
        BufferView<std::int64_t> view;
        if (!view.open(obj)) return false;
        const std::span<const std::int64_t> s = view.span();
        out.values.assign(s.begin(), s.end());
        return true;
    }
};

/// Pair counts given as the tuple (context_window, tokens, occurrences,
/// delay, pre, post, count) of uint64 arrays.
struct CountsArg {
    Index context_window = 0;
    BufferView<Index> arrays[6];

    synapses::DirectCountsView view() const noexcept {
        return {context_window,   arrays[0].span(), arrays[1].span(), arrays[2].span(),
                arrays[3].span(), arrays[4].span(), arrays[5].span()};
    }
};

template <>
struct FromPython<CountsArg> {
    static bool convert(PyObject* obj, CountsArg& out) {
        if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 7) {
            PyErr_Format(PyExc_TypeError,
                         "'%s' object is not a tuple (context_window, tokens, occurrences, delay, pre, post, count)",
                         Py_TYPE(obj)->tp_name);
            return false;
        }
        if (!FromPython<Index>::convert(PyTuple_GET_ITEM(obj, 0), out.context_window)) return false;
        for (Py_ssize_t i = 0; i < 6; ++i) {
            if (!out.arrays[i].open(PyTuple_GET_ITEM(obj, i + 1))) return false;
        }
        return true;
    }
};

/// A kernel's array result, handed over as a native array object (see
/// NativeArray) that owns the buffer.
template <class T>
struct ToPython<ArrayBuffer<T>> {
    static PyObject* convert(ArrayBuffer<T>&& values) {
        auto* owner = new ArrayBuffer<T>(std::move(values));
        detail::ArrayStorage storage{owner->data(),
                                     static_cast<Py_ssize_t>(owner->size()),
                                     static_cast<Py_ssize_t>(sizeof(T)),
                                     buffer_format<T>(),
                                     owner,
                                     [](void* p) noexcept { delete static_cast<ArrayBuffer<T>*>(p); }};
        return detail::new_array_object(storage);
    }
};

/// A result, or the message of the ValueError that replaces it.
template <class R>
struct Checked {
    std::variant<R, std::string> value;
};

/// Runs `fn`, turning its InvalidArgument into the ValueError of the result.
template <class Fn>
auto checked_call(Fn&& fn) -> Checked<std::invoke_result_t<Fn>> {
    try {
        return {fn()};
    } catch (const InvalidArgument& e) {
        return {std::string(e.what())};
    }
}

template <class R>
struct ToPython<Checked<R>> {
    static PyObject* convert(Checked<R>&& result) {
        if (const auto* message = std::get_if<std::string>(&result.value)) {
            PyErr_SetString(PyExc_ValueError, message->c_str());
            return nullptr;
        }
        if constexpr (std::is_same_v<R, std::monostate>) {
            Py_RETURN_NONE;
        } else {
            return to_python(std::move(std::get<R>(result.value)));
        }
    }
};

}  // namespace orvela::binding
