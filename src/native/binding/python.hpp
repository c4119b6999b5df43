// The one place that includes the CPython headers, plus owned references and
// the C++ exception that means "a Python exception is already set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

#include <cstdint>
#include <utility>

namespace orvela::binding {

/// Thrown after a Python exception has been set; the entry returns NULL.
struct PythonError {};

/// An owned (strong) reference, released on every exit path.
class Ref {
public:
    Ref() noexcept = default;
    /// Takes ownership of a new reference (may be null).
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    /// A new strong reference to a borrowed object.
    static Ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

/// The value of an exact int when it is a small non-negative one, read
/// without a call; false for any other int, which then takes the
/// interpreter's own conversion. The object layout is read directly only on
/// the versions it is known for; any other version takes the public call,
/// slower but equal in result.
inline bool small_int_value(PyObject* exact_int, std::uint64_t& out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    auto* v = reinterpret_cast<PyLongObject*>(exact_int);
    if (!PyUnstable_Long_IsCompact(v)) return false;
    const Py_ssize_t value = PyUnstable_Long_CompactValue(v);
    if (value < 0) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
#elif PY_VERSION_HEX < 0x030C0000
    auto* v = reinterpret_cast<PyLongObject*>(exact_int);
    const Py_ssize_t size = Py_SIZE(v);
    if (size == 0) {
        out = 0;
        return true;
    }
    if (size != 1) return false;
    out = v->ob_digit[0];
    return true;
#else
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(exact_int, &overflow);  // cannot fail on an exact int
    if (overflow != 0 || value < 0) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
#endif
}

/// A new dict with room for `n` entries where the interpreter offers a
/// presized one, else a plain new dict (it grows as it is filled).
inline PyObject* new_presized_dict(Py_ssize_t n) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(n);
#else
    (void)n;
    return PyDict_New();
#endif
}

}  // namespace orvela::binding
