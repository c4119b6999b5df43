// ArrayBuffer: a vector for a kernel's large array result.
//
// Array results are written once, in full, by the kernel, and then handed to
// Python as they are. A std::vector would first zero every element and fault
// its fresh pages in one by one; this allocator leaves elements
// uninitialised on resize, and backs large buffers with transparent huge
// pages where the system offers them (a fault then maps 2 MiB at once).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace orvela {

template <class T>
struct UninitAllocator {
    using value_type = T;

    /// Buffers from this size on are aligned to, and advised as, huge pages.
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    UninitAllocator() noexcept = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, rounded);
        if (p == nullptr) throw std::bad_alloc();
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugePage) {
            ::operator delete(p);
        } else {
            std::free(p);
        }
    }

    /// Value-initialisation without arguments leaves the element as it is.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }

    friend bool operator==(const UninitAllocator&, const UninitAllocator&) noexcept { return true; }
};

template <class T>
using ArrayBuffer = std::vector<T, UninitAllocator<T>>;

}  // namespace orvela
