// The out-of-line halves of the result converters: the int cache and dicts.

#include "binding/errors.hpp"
#include "binding/to_python.hpp"

namespace orvela::binding {

IntCache& IntCache::instance() {
    static IntCache* cache = [] {
        auto* c = new IntCache();  // lives for the process, like the types
        c->used_.reserve(std::size_t{1} << kBits);
        return c;
    }();
    return *cache;
}

void IntCache::release() noexcept {
    for (const std::uint32_t i : used_) {
        Py_CLEAR(slots_[i].obj);
    }
    used_.clear();
}

namespace detail {

PyObject* new_dict(std::size_t n) {
    // Presized, so filling it never rehashes.
    return checked(new_presized_dict(static_cast<Py_ssize_t>(n)));
}

}  // namespace detail

}  // namespace orvela::binding
