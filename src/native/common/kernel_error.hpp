// The one exception type kernels throw on purpose.
//
// A kernel throws KernelError when an invariant breaks (an index beyond the end
// of a vector, an empty range to draw from, a size the platform cannot
// address). The binding layer turns it into the module's internal-error
// exception carrying the same message. std::bad_alloc is the only other
// exception that may leave a kernel; it becomes MemoryError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvela {

struct KernelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Throws unless `count` elements of `T` fit in the largest object the
/// platform can address (PTRDIFF_MAX bytes).
template <class T>
void check_capacity(std::uint64_t count) {
    constexpr std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
    if (count > limit) throw KernelError("capacity overflow");
}

/// Bounds-checked element access whose failure states the length and index.
template <class Vector>
decltype(auto) checked_at(Vector& v, std::uint64_t i) {
    if (i >= v.size()) {
        throw KernelError("index out of bounds: the len is " + std::to_string(v.size()) +
                          " but the index is " + std::to_string(i));
    }
    return v[static_cast<std::size_t>(i)];
}

}  // namespace orvela
