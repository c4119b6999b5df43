// Checkpoint records at the boundary of the state module.
//
// RecordBytes reads any bytes-like object (through the buffer protocol, no
// copy) as the record to decode. StateRecord is the record of an instance
// that the module still holds with shared access: its converter sizes a
// bytes object once and encodes straight into it, so a save needs no memory
// beyond its output. RestoredInstance moves a decoded state into a new
// instance of its class.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <variant>

#include "binding/errors.hpp"
#include "binding/from_python.hpp"
#include "binding/instance.hpp"
#include "binding/python.hpp"
#include "binding/to_python.hpp"
#include "checkpoint/state_codec.hpp"
#include "lib/core_classes.hpp"

namespace orvela::binding {

/// The bytes of a buffer held open for the call.
class RecordBytes {
public:
    RecordBytes() noexcept = default;
    RecordBytes(const RecordBytes&) = delete;
    RecordBytes& operator=(const RecordBytes&) = delete;
    ~RecordBytes() {
        if (open_) PyBuffer_Release(&view_);
    }

    std::span<const std::byte> bytes() const noexcept {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    friend struct FromPython<RecordBytes>;
    Py_buffer view_{};
    bool open_ = false;
};

template <>
struct FromPython<RecordBytes> {
    static bool convert(PyObject* obj, RecordBytes& out) noexcept {
        if (PyObject_GetBuffer(obj, &out.view_, PyBUF_SIMPLE) < 0) return false;
        out.open_ = true;
        return true;
    }
};

/// The record of an instance that the call holds with shared access.
struct StateRecord {
    AnyCoreInstance::Variant state;
};

template <>
struct ToPython<StateRecord> {
    static PyObject* convert(const StateRecord& record) {
        return std::visit(
            [](const auto* state) -> PyObject* {
                const std::size_t size = checkpoint::encoded_size(*state);
                if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
                Ref bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
                if (!bytes) throw PythonError{};
                auto* data = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get()));
                checkpoint::encode_into(*state, std::span<std::byte>(data, size));
                return bytes.release();
            },
            record.state);
    }
};

/// A decoded state, to become a new instance of its class.
struct RestoredInstance {
    checkpoint::AnyState state;
};

template <>
struct ToPython<RestoredInstance> {
    static PyObject* convert(RestoredInstance&& restored) {
        return std::visit(
            [](auto& state) -> PyObject* {
                using T = std::remove_cvref_t<decltype(state)>;
                PyObject* obj = make_instance<T>(ClassSlot<T>::type, std::move(state));
                if (obj == nullptr) throw PythonError{};
                return obj;
            },
            restored.state);
    }
};

}  // namespace orvela::binding
