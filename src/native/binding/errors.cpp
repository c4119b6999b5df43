// The exceptions the boundary raises, each worded in one place.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "binding/errors.hpp"
#include "common/kernel_error.hpp"

namespace orvela::binding {

namespace {
constexpr const char* kInternalErrorDoc =
    "Raised when the native core fails internally (a broken invariant, an index "
    "outside a vector, a size that cannot be allocated). Derives from BaseException, "
    "not Exception, so that an ordinary `except Exception` does not swallow it.";
constexpr const char* kGenericFailure = "the native code failed without a message";

/// Where the package's extension modules (one copy of this layer each) find
/// the one internal-error type: the interpreter's dict for extension state,
/// which no Python code sees.
constexpr const char* kSharedKey = "orvela_engine.InternalError";

/// This shared object's internal-error type, as the first module to need it
/// created it.
PyObject* internal_error = nullptr;
}  // namespace

PyObject* internal_error_type() noexcept {
    if (internal_error != nullptr) return internal_error;
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (shared == nullptr) {
        PyErr_SetString(PyExc_SystemError, "the interpreter keeps no state for extension modules");
        return nullptr;
    }
    PyObject* found = PyDict_GetItemString(shared, kSharedKey);  // borrowed
    if (found != nullptr) {
        internal_error = Py_NewRef(found);  // kept for the process
        return internal_error;
    }
    PyObject* created = PyErr_NewExceptionWithDoc(kSharedKey, kInternalErrorDoc, PyExc_BaseException, nullptr);
    if (created == nullptr) return nullptr;
    if (PyDict_SetItemString(shared, kSharedKey, created) < 0) {
        Py_DECREF(created);
        return nullptr;
    }
    internal_error = created;
    return internal_error;
}

void set_internal_error(const char* message) noexcept {
    if (message == nullptr || *message == '\0') message = kGenericFailure;
    PyObject* type = internal_error_type();
    if (type == nullptr) return;  // creation failed and left its own error
    PyErr_SetString(type, message);
}

namespace {
/// The __qualname__ of obj's type, or the stand-in text.
std::string type_qualname(PyObject* obj) {
    // One interned name for every lookup, so the interpreter's attribute
    // cache is not filled with copies of it.
    static PyObject* qualname_attr = PyUnicode_InternFromString("__qualname__");
    if (qualname_attr == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    Ref name(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), qualname_attr));
    if (name && PyUnicode_Check(name.get())) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
            return std::string(utf8, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    return "<failed to extract type name>";
}
}  // namespace

bool conversion_error(PyObject* obj, const char* target) noexcept {
    try {
        const std::string type_name = type_qualname(obj);
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name.c_str(), target);
    } catch (...) {
        PyErr_NoMemory();
    }
    return false;
}

bool str_refusal() noexcept {
    PyErr_SetString(PyExc_TypeError,
                    "Can't extract `str` to `Vec`: a str cannot be extracted into a vector");
    return false;
}

void api_failed() {
    if (PyErr_Occurred()) PyErr_Print();
    throw KernelError("Python API call failed");
}

void prefix_argument_error(const char* name) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type(type), owned_value(value), owned_tb(traceback);
    Ref text(value ? PyObject_Str(value) : PyUnicode_FromString(""));
    if (!text) return;
    Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    Ref replacement(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) return;
    PyObject* cause = value ? PyException_GetCause(value) : nullptr;  // new reference
    PyException_SetCause(replacement.get(), cause);                   // steals it
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

void panic_at_boundary() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace orvela::binding
