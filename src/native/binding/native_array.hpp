// Array results: a native vector handed to Python as a buffer object.
//
// `NativeArray<T>` is what a callable returns for an array result. Its
// conversion moves the vector into a new object of one small type that
// exports it through the buffer protocol: one-dimensional, C-contiguous,
// writable, with the format character of T. `numpy.asarray(obj)` or
// `memoryview(obj)` wrap it without a copy and keep it alive; nothing here
// needs numpy. Tuples of arrays are tuples of such objects.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "binding/python.hpp"
#include "binding/to_python.hpp"

namespace orvela::binding {

template <class T>
struct NativeArray {
    std::vector<T> values;
};

/// The buffer format character of an element type.
template <class T>
constexpr char buffer_format() {
    if constexpr (std::is_same_v<T, float>) return 'f';
    else if constexpr (std::is_same_v<T, double>) return 'd';
    else if constexpr (std::is_same_v<T, std::int8_t>) return 'b';
    else if constexpr (std::is_same_v<T, std::uint8_t>) return 'B';
    else if constexpr (std::is_same_v<T, std::int16_t>) return 'h';
    else if constexpr (std::is_same_v<T, std::uint16_t>) return 'H';
    else if constexpr (std::is_same_v<T, std::int32_t>) return 'i';
    else if constexpr (std::is_same_v<T, std::uint32_t>) return 'I';
    else if constexpr (std::is_same_v<T, std::int64_t>) return 'q';
    else if constexpr (std::is_same_v<T, std::uint64_t>) return 'Q';
    else static_assert(sizeof(T) == 0, "no buffer format for this element type");
}

namespace detail {

/// Storage an array object owns: the data, and how to free it.
struct ArrayStorage {
    void* data = nullptr;
    Py_ssize_t length = 0;
    Py_ssize_t itemsize = 0;
    char format = 'B';
    void* owner = nullptr;
    void (*free_owner)(void*) noexcept = nullptr;
};

/// A new array object taking `storage` (freed by the object, or here when
/// the object cannot be made); throws PythonError on failure.
PyObject* new_array_object(ArrayStorage storage);

}  // namespace detail

template <class T>
struct ToPython<NativeArray<T>> {
    static PyObject* convert(NativeArray<T>&& array) {
        auto* owner = new std::vector<T>(std::move(array.values));
        detail::ArrayStorage storage{owner->data(),
                                     static_cast<Py_ssize_t>(owner->size()),
                                     static_cast<Py_ssize_t>(sizeof(T)),
                                     buffer_format<T>(),
                                     owner,
                                     [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); }};
        return detail::new_array_object(storage);
    }
    static PyObject* convert(const NativeArray<T>& array) { return convert(NativeArray<T>{array.values}); }
};

}  // namespace orvela::binding
