// Argument binding for both calling forms, and text signatures.

#include <string>
#include <string_view>
#include <vector>

#include "binding/errors.hpp"
#include "binding/signature.hpp"

namespace orvela::binding {

namespace {

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else {
                // With three or more names the last one gets ", and ", so two names never take the
                // comma.
                out += i + 1 == names.size() ? ", and " : ", ";
            }
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// Returns false in every case, once the TypeError is set, so a binder can return the call
// directly. Without defaults required equals count and one number is quoted; with parameters a and
// b=0.9, three arguments give "takes from 1 to 2 positional arguments but 3 were given".
bool too_many(const Signature& sig, Py_ssize_t given) {
    const char* was = given == 1 ? "was" : "were";
    if (sig.required == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                     sig.full_name.c_str(), sig.count, given, was);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                     sig.full_name.c_str(), sig.required, sig.count, given, was);
    }
    return false;
}

/// Puts one keyword argument in its slot, or fails with the binding message.
bool bind_keyword(const Signature& sig, PyObject* keyword, PyObject* value, PyObject** slots) {
    if (!PyUnicode_Check(keyword)) return conversion_error(keyword, "PyString");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    // The encoding error is cleared because more interpreter calls follow; the null utf8 skips the
    // loop, and the call ends as an unexpected keyword.
    if (utf8 == nullptr) PyErr_Clear();  // not encodable: matches no parameter
    for (std::size_t i = 0; utf8 != nullptr && i < sig.count; ++i) {
        // Comparing with the length keeps a keyword with an embedded null character from matching
        // a parameter that equals only its first part.
        if (std::string_view(sig.params[i].name) == std::string_view(utf8, static_cast<std::size_t>(size))) {
            // A filled slot means a positional argument or an earlier keyword got there first, as
            // in f(1, a=2) for a first parameter a.
            if (slots[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             sig.full_name.c_str(), sig.params[i].name);
                return false;
            }
            slots[i] = value;
            return true;
        }
    }
    // For a str subclass this can run its own __str__; an error raised there is passed on
    // unchanged.
    Ref text(PyObject_Str(keyword));
    if (!text) return false;
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name.c_str(),
                 text.get());
    return false;
}

bool check_missing(const Signature& sig, Py_ssize_t given, PyObject** slots) {
    // Positional arguments fill the slots from the left, so this many of them cover every required
    // parameter.
    if (static_cast<std::size_t>(given) >= sig.required) return true;
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i) {
        // With a and b required, f(b=1) leaves only slot 0 null and reports one missing argument,
        // 'a'.
        if (slots[i] == nullptr) missing.push_back(sig.params[i].name);
    }
    if (missing.empty()) return true;
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name.c_str(),
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 quoted_list(missing).c_str());
    return false;
}

}  // namespace

// The caller passes at least sig.count slots, all null, since null is what marks a parameter as
// not given. On failure some slots may already be filled.
bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) noexcept {
    try {
        // Checked before the copy, which would otherwise write past the slots.
        if (static_cast<std::size_t>(nargs) > sig.count) return too_many(sig, nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        if (kwnames != nullptr) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                // Keyword values follow the positional ones in args: for f(1, b=2) nargs is 1 and
                // b's value is args[1].
                if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
            }
        }
        return check_missing(sig, nargs, slots);
    } catch (...) {
        // Building the list of missing names allocates, and no C++ exception may leave a noexcept
        // function, so it becomes a MemoryError.
        PyErr_NoMemory();
        return false;
    }
}

bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept {
    try {
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (static_cast<std::size_t>(nargs) > sig.count) return too_many(sig, nargs);
        // Positional arguments go in before keywords so that bind_keyword can detect a parameter
        // given twice.
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
        if (kwargs != nullptr) {
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *value = nullptr;
            // Key and value are borrowed from kwargs, which must not change size during the walk.
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                if (!bind_keyword(sig, key, value, slots)) return false;
            }
        }
        return check_missing(sig, nargs, slots);
    } catch (...) {
        PyErr_NoMemory();
        return false;
    }
}

std::string text_signature(const char* name, const Signature& sig, bool method) {
    std::string out = std::string(name) + "(";
    bool first = true;
    if (method) {
        // The "$" marks the parameter that inspect drops from the signature of a bound method.
        out += "$self";
        first = false;
    }
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (!first) out += ", ";
        first = false;
        out += sig.params[i].name;
        if (sig.params[i].default_text != nullptr) {
            out += "=";
            // The text is copied as written in the row; default_value is not consulted, so the two
            // must be kept in agreement.
            out += sig.params[i].default_text;
        }
    }
    return out + ")";
}

}  // namespace orvela::binding
