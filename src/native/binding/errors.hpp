// The exceptions the boundary raises, each worded in one place.
#pragma once

#include "binding/python.hpp"

namespace orvela::binding {

/// The internal-error type (derived from BaseException) of every extension
/// module of the package: created by the first module that needs it, found by
/// the others, and kept for the process. Null with an error set only if
/// creation failed.
PyObject* internal_error_type() noexcept;

/// Sets the internal-error exception with `message` (or a generic one).
void set_internal_error(const char* message) noexcept;

/// Sets "'{type}' object cannot be converted to '{target}'" as TypeError and
/// returns false, so converters can `return conversion_error(...)`.
bool conversion_error(PyObject* obj, const char* target) noexcept;

/// Sets the TypeError for a str where a sequence is expected; returns false.
bool str_refusal() noexcept;

/// A call that must not fail returned NULL while building a result: prints
/// the pending error and throws, so the entry raises "Python API call failed".
[[noreturn]] void api_failed();

/// Returns `obj`, or calls api_failed() when it is null.
inline PyObject* checked(PyObject* obj) {
    if (obj == nullptr) api_failed();
    return obj;
}

/// Applies the argument-name rule to the pending exception after converting
/// argument `name` failed: an exact TypeError becomes
/// "argument '{name}': {message}", keeping the original's __cause__.
void prefix_argument_error(const char* name) noexcept;

/// Ends the process when a failure escapes the entry discipline itself.
[[noreturn]] void panic_at_boundary() noexcept;

}  // namespace orvela::binding
