// Parameter and result kinds of the codec module.
//
// ByteView reads any bytes-like object through the buffer protocol, without
// a copy, held open for the call. CodedBytes becomes a bytes object.
// Count, ModelLevel and MemoryBudget are integers checked at the boundary,
// so a negative count, an unknown level or a budget out of range raises
// ValueError before any work starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "binding/errors.hpp"
#include "binding/from_python.hpp"
#include "binding/python.hpp"
#include "binding/to_python.hpp"
#include "model/text_model.hpp"

namespace orvela::binding {

/// The bytes of a buffer held open for the call.
class ByteView {
public:
    ByteView() noexcept = default;
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    ~ByteView() {
        if (open_) PyBuffer_Release(&view_);
    }

    std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    friend struct FromPython<ByteView>;
    Py_buffer view_{};
    bool open_ = false;
};

template <>
struct FromPython<ByteView> {
    static bool convert(PyObject* obj, ByteView& out) noexcept {
        if (PyUnicode_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "a bytes-like object is required, not 'str'");
            return false;
        }
        if (PyObject_GetBuffer(obj, &out.view_, PyBUF_SIMPLE) < 0) return false;
        out.open_ = true;
        return true;
    }
};

/// Bytes produced by a kernel.
struct CodedBytes {
    std::string data;
};

template <>
struct ToPython<CodedBytes> {
    static PyObject* convert(const CodedBytes& b) {
        return checked(PyBytes_FromStringAndSize(b.data.data(), static_cast<Py_ssize_t>(b.data.size())));
    }
};

namespace detail {
/// An int (through __index__) as a signed 64-bit value; `overflow` is -1 or
/// +1 when it lies beyond the range. False with the TypeError set.
inline bool signed_value(PyObject* obj, long long& out, int& overflow) noexcept {
    Ref index(PyNumber_Index(obj));
    if (!index) return false;
    out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    return !(out == -1 && PyErr_Occurred());
}
}  // namespace detail

/// A number of bytes to produce, at least 0.
struct Count {
    std::uint64_t value = 0;
};

template <>
struct FromPython<Count> {
    static bool convert(PyObject* obj, Count& out) noexcept {
        long long v = 0;
        int overflow = 0;
        if (!detail::signed_value(obj, v, overflow)) return false;
        if (overflow < 0 || v < 0) {
            PyErr_SetString(PyExc_ValueError, "n must be non-negative");
            return false;
        }
        if (overflow > 0 || static_cast<unsigned long long>(v) > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "n is too large");
            return false;
        }
        out.value = static_cast<std::uint64_t>(v);
        return true;
    }
};

/// One of the model's levels.
struct ModelLevel {
    const model::LevelConfig* config = nullptr;
};

template <>
struct FromPython<ModelLevel> {
    static bool convert(PyObject* obj, ModelLevel& out) noexcept {
        long long v = 0;
        int overflow = 0;
        if (!detail::signed_value(obj, v, overflow)) return false;
        out.config = overflow == 0 && v > 0 ? model::find_level(static_cast<std::uint64_t>(v)) : nullptr;
        if (out.config == nullptr) {
            std::string levels;
            for (const auto& c : model::levels()) levels += (levels.empty() ? "" : ", ") + std::to_string(c.level);
            Ref text(PyObject_Str(obj));
            PyErr_Format(PyExc_ValueError, "unknown level %s (the levels are %s)", text ? PyUnicode_AsUTF8(text.get()) : "?",
                         levels.c_str());
            return false;
        }
        return true;
    }
};

/// A table budget in bytes, within the model's bounds.
struct MemoryBudget {
    std::uint64_t bytes = 0;
};

template <>
struct FromPython<MemoryBudget> {
    static bool convert(PyObject* obj, MemoryBudget& out) noexcept {
        long long v = 0;
        int overflow = 0;
        if (!detail::signed_value(obj, v, overflow)) return false;
        if (overflow < 0 || (overflow == 0 && static_cast<unsigned long long>(v < 0 ? 0 : v) < model::kMinMemory)) {
            PyErr_Format(PyExc_ValueError, "memory must be at least %llu bytes",
                         static_cast<unsigned long long>(model::kMinMemory));
            return false;
        }
        if (overflow > 0 || static_cast<unsigned long long>(v) > model::kMaxMemory) {
            PyErr_Format(PyExc_ValueError, "memory must be at most %llu bytes",
                         static_cast<unsigned long long>(model::kMaxMemory));
            return false;
        }
        out.bytes = static_cast<std::uint64_t>(v);
        return true;
    }
};

}  // namespace orvela::binding
