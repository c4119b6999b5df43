// The state of an instance as named arrays, and the instance rebuilt from
// them (orvela_engine.arrays.state_dict / from_state_dict).
//
// Each class lists its arrays once (name, element type, scalar or 1-D) in
// its codec file, checkpoint/<class>_state.cpp, next to the record codec:
// export writes them in a canonical form (sparse tables sorted by key,
// orders that decide later results kept as the instance keeps them), and
// import checks them with the rules the record reader applies, through the
// same functions, before it builds. A rule broken by a state throws
// StateRuleError; the record reader reports it as a CheckpointFormatError,
// the array import as a StateArraysError naming the array.
//
// Import sizes nothing by a claimed count: every length it allocates by is
// the length of an array given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "checkpoint/float_text.hpp"
#include "common/array_buffer.hpp"
#include "common/checkpoint_format.hpp"
#include "common/kernel_error.hpp"

namespace orvela::checkpoint {

/// A state no instance can be in, found by a rule shared by the record
/// reader and the array import: the array the rule concerns, and what is wrong.
struct StateRuleError {
    const char* field;
    std::string what;
};

/// A state given as arrays that no instance can be in; the message starts
/// with the name of the array at fault.
struct StateArraysError : KernelError {
    StateArraysError(std::string_view key, const std::string& what)
        : KernelError(std::string(key) + ": " + what) {}
};

/// Element type of a caller's array as its buffer describes it: kind 'u'
/// (unsigned), 'i' (signed), 'f' (float), 'b' (bool) or '?' (other), and size.
struct ElementType {
    char kind = '?';
    std::size_t size = 0;
};

/// A caller's array, borrowed for the call: native byte order, aligned,
/// C-contiguous, `length` elements (1 for a 0-d array).
struct ArrayView {
    std::string name;
    ElementType type;
    int ndim = 1;
    std::size_t length = 0;
    const void* data = nullptr;
};

/// One exported array, owning its values.
struct NamedArray {
    const char* name;
    bool scalar;
    std::variant<ArrayBuffer<std::uint16_t>, ArrayBuffer<std::uint64_t>, ArrayBuffer<float>> values;
};
using NamedArrays = std::vector<NamedArray>;

/// One array of a class's layout.
struct Field {
    const char* name;
    char kind;  ///< 'u' or 'f'
    std::size_t size;
    bool scalar;
};

/// The key that names the class of a state (its record class tag).
inline constexpr const char* kClassKey = "class_tag";

/// Element types of exported arrays, as fields.
template <class T>
constexpr Field field(const char* name, bool scalar = false) {
    return {name, std::is_same_v<T, float> ? 'f' : 'u', sizeof(T), scalar};
}

/// A read-only column over native values, with the interface of
/// Reader::Array, so rules and builders serve both sources.
template <class T>
class SpanColumn {
public:
    explicit SpanColumn(std::span<const T> values) noexcept : values_(values) {}
    T operator[](std::size_t i) const noexcept { return values_[i]; }
    void copy_to(T* out, std::size_t count, std::size_t first = 0) const noexcept {
        if (count != 0) std::memcpy(out, values_.data() + first, count * sizeof(T));
    }
    std::size_t size() const noexcept { return values_.size(); }

private:
    std::span<const T> values_;
};

/// The arrays given for one class, checked against its layout: every key
/// present once, no other key, each of its element type and shape, and the
/// class key naming the class. Throws StateArraysError.
class ArrayInput {
public:
    ArrayInput(std::span<const ArrayView> arrays, ClassTag tag, std::span<const Field> layout);

    template <class T>
    std::span<const T> array(const char* name) const {
        const ArrayView& v = find(name);
        return {static_cast<const T*>(v.data), v.length};
    }
    template <class T>
    SpanColumn<T> column(const char* name) const {
        return SpanColumn<T>(array<T>(name));
    }
    template <class T>
    T scalar(const char* name) const {
        T value;
        std::memcpy(&value, find(name).data, sizeof value);
        return value;
    }

private:
    const ArrayView& find(const char* name) const;
    std::span<const ArrayView> arrays_;
};

/// The exported arrays of a class start with its class key.
NamedArrays start_arrays(ClassTag tag);

template <class T>
NamedArray scalar_array(const char* name, T value) {
    ArrayBuffer<T> v(1);
    v[0] = value;
    return {name, true, std::move(v)};
}

/// Checks an indptr array of a CSR table over `entries` entries: at least
/// one offset, the first 0, never decreasing, the last `entries`.
/// `name` is the array's key.
void check_indptr(std::span<const std::uint64_t> indptr, std::size_t entries, const char* name,
                  const char* entries_name);

/// Throws unless the arrays `a` and `b` have the same length.
void check_same_length(std::size_t a, const char* a_name, std::size_t b, const char* b_name);

/// (key, position) of the n distinct `keys`, in ascending key order, into
/// `out` (its capacity reused): the canonical order of a sparse row.
inline void sort_by_key(const std::uint64_t* keys, std::size_t n,
                        std::vector<std::pair<std::uint64_t, std::uint32_t>>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = {keys[i], static_cast<std::uint32_t>(i)};
    std::sort(out.begin(), out.end());
}

/// A sparse entry being sorted by key.
struct KeyedValue {
    std::uint64_t key;
    float value;
};

/// Writes the n entries (keys[i], value_at(i)), keys distinct, to
/// keys_out / values_out in ascending key order; `scratch` is reused. A row
/// already in order (one restored from a canonical state) is copied as it is.
template <class ValueAt>
void write_sorted(const std::uint64_t* keys, ValueAt&& value_at, std::size_t n, std::vector<KeyedValue>& scratch,
                  std::uint64_t* keys_out, float* values_out) {
    bool ascending = true;
    for (std::size_t i = 1; i < n && ascending; ++i) ascending = keys[i - 1] < keys[i];
    if (ascending) {
        for (std::size_t i = 0; i < n; ++i) {
            keys_out[i] = keys[i];
            values_out[i] = value_at(i);
        }
        return;
    }
    scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = {keys[i], value_at(i)};
    std::sort(scratch.begin(), scratch.end(), [](const KeyedValue& a, const KeyedValue& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < n; ++i) {
        keys_out[i] = scratch[i].key;
        values_out[i] = scratch[i].value;
    }
}

/// Rows exported per task of a parallel export: the cuts depend on the
/// data alone, so the arrays are the same for every thread count.
inline constexpr std::size_t kRowsPerTask = 512;

}  // namespace orvela::checkpoint
