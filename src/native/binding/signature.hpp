// Parameter descriptions and argument binding, for both calling forms.
//
// Every callable of the module declares its parameters once, in its
// registration row; binding matches positional and keyword arguments to them
// and words every error the way the interpreter's own functions do.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "binding/python.hpp"

namespace orvela::binding {

/// One parameter: its name and, when it has one, its default (floats only).
struct Param {
    const char* name = nullptr;
    const char* default_text = nullptr;  ///< as shown in the text signature
    float default_value = 0.0f;

    constexpr Param() = default;
    constexpr Param(const char* n) : name(n) {}  // NOLINT: rows list bare names
    constexpr Param(const char* n, const char* text, float value)
        : name(n), default_text(text), default_value(value) {}
};

inline constexpr std::size_t kMaxParams = 8;
/// Stands for "no parameter" where a parameter position is expected.
inline constexpr std::size_t kNoParam = kMaxParams;

/// The binding description of one function, method or constructor, built
/// whole by its registration row and read-only afterwards.
struct Signature {
    std::string full_name;  ///< "f()", "Class.method()" or "Class.__new__()"
    std::array<Param, kMaxParams> params{};
    std::size_t count = 0;
    std::size_t required = 0;
    /// The argument whose objects a result converter may hand back, or kNoParam.
    std::size_t result_source = kNoParam;
    /// The kernel runs with the interpreter lock released.
    bool release_lock = false;
    /// Ctrl-C abandons the released kernel; a signal handler that returns
    /// starts it over.
    bool interruptible = false;
};

/// Binds a fast-call argument array; fills `slots` (borrowed, null = absent).
bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** slots) noexcept;

/// Binds a constructor call (positional tuple, keyword dict or null).
bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs,
                     PyObject** slots) noexcept;

/// "name(a, b=0.9)" or, for methods, "name($self, a)".
std::string text_signature(const char* name, const Signature& sig, bool method);

}  // namespace orvela::binding
