// The non-template half of the binding layer: errors, argument binding, the
// dict and array helpers of the converters, and module assembly.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "binding/converters.hpp"
#include "binding/errors.hpp"
#include "binding/registry.hpp"
#include "binding/results.hpp"
#include "binding/signature.hpp"

namespace orvela::binding {

// ============================================================== errors

namespace {
// Shown as the docstring of the exception type created below. The base class it names must match
// the one passed to PyErr_NewExceptionWithDoc.
constexpr const char* internal_error_doc =
    "Raised when the native core fails internally (a broken invariant, an index "
    "outside a vector, a size that cannot be allocated). Derives from BaseException, "
    "not Exception, so that an ordinary `except Exception` does not swallow it.";
// Used when a failure brings a null or empty message, so the Python exception still has some text.
constexpr const char* generic_failure = "the native code failed without a message";
}  // namespace

// Creates the exception type on first use and keeps it in a static, so later calls return the same
// object and `except` clauses match by identity. The caller gets a borrowed reference and must
// hold the interpreter lock, because nothing else guards the static.
PyObject* internal_error_type() noexcept {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        // A failed creation leaves the static null, so the next call tries again. The Python error
        // from the failure stays set for the caller.
        type = PyErr_NewExceptionWithDoc("orvela_engine.InternalError", internal_error_doc,
                                         PyExc_BaseException, nullptr);
    }
    return type;
}

// Sets an InternalError without throwing, for paths that report failure through a return value.
// Some Python error is set on return, either this one or the one left by creating the type.
void set_internal_error(const char* message) noexcept {
    if (message == nullptr || *message == '\0') message = generic_failure;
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
    // Reached when the lookup failed, the name was not a str, or it could not be encoded. The
    // error is dropped because the caller is about to set its own TypeError.
    PyErr_Clear();
    return "<failed to extract type name>";
}
}  // namespace

// Sets the TypeError for a value of the wrong type, for example "'list' object cannot be converted
// to 'PyDict'". It returns false in each case, so a converter can end with `return
// conversion_error(...)`.
bool conversion_error(PyObject* obj, const char* target) noexcept {
    try {
        const std::string type_name = type_qualname(obj);
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name.c_str(), target);
    } catch (...) {
        // Building the type name can run out of memory; the exception must not leave a noexcept
        // function, so it becomes a MemoryError.
        PyErr_NoMemory();
    }
    return false;
}

// Returns false like conversion_error, so that a sequence converter can refuse a str in one
// statement.
bool str_refusal() noexcept {
    PyErr_SetString(PyExc_TypeError,
                    "Can't extract `str` to `Vec`: a str cannot be extracted into a vector");
    return false;
}

void api_failed() {
    // Printing also clears the Python error, so the KernelError thrown next is the only failure
    // still travelling.
    if (PyErr_Occurred()) PyErr_Print();
    throw KernelError("Python API call failed");
}

// Rewrites the pending TypeError to say which argument caused it: for `w`, "'list' object cannot
// be converted to 'PyDict'" becomes "argument 'w': 'list' object cannot be converted to 'PyDict'".
// The new exception keeps the old one's explicit cause but not its traceback.
void prefix_argument_error(const char* name) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Compares by identity, so other exceptions, including subclasses of TypeError, go back
    // unchanged. Restore takes over the three references, which is why they are not yet wrapped in
    // Ref.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    // A fetched value may be a bare message instead of an exception instance; PyException_GetCause
    // below needs an instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type(type), owned_value(value), owned_tb(traceback);
    Ref text(value ? PyObject_Str(value) : PyUnicode_FromString(""));
    // The original error was already taken out by the fetch, so on this and the next two early
    // returns the error of the failing call is what the caller sees.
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
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// ============================================================== binding

namespace {

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Two names are joined without a comma. From three on, each gap gets a comma and the
            // last one also "and".
            if (names.size() == 2) {
                out += " and ";
            } else {
                out += i + 1 == names.size() ? ", and " : ", ";
            }
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// The wording depends on whether the callable has optional parameters. With 2 required of 3 and 4
// given, the text is "takes from 2 to 3 positional arguments but 4 were given"; "was" appears when
// exactly one was given.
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
    // Keys of a `**kwargs` dict can be any object, so the type is checked before the text is read.
    if (!PyUnicode_Check(keyword)) return conversion_error(keyword, "PyString");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (utf8 == nullptr) PyErr_Clear();  // not encodable: matches no parameter
    for (std::size_t i = 0; utf8 != nullptr && i < sig.count; ++i) {
        // Compares with the explicit length, so a keyword containing a NUL does not match a
        // parameter that equals only its first part.
        if (std::string_view(sig.params[i].name) == std::string_view(utf8, static_cast<std::size_t>(size))) {
            // A filled slot means the parameter already has a value, from a position or an earlier
            // keyword. This relies on the caller passing slots that are all null at the start.
            if (slots[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             sig.full_name.c_str(), sig.params[i].name);
                return false;
            }
            // The slot holds a borrowed reference; the caller's argument storage keeps the object
            // alive.
            slots[i] = value;
            return true;
        }
    }
    Ref text(PyObject_Str(keyword));
    if (!text) return false;
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name.c_str(),
                 text.get());
    return false;
}

// Runs after positions and keywords are bound. Only required parameters are looked at, so an
// omitted optional one leaves its slot null and is no error.
bool check_missing(const Signature& sig, Py_ssize_t given, PyObject** slots) {
    // Positions fill slots from the left, so this many of them cover all required parameters and
    // the scan can be skipped.
    if (static_cast<std::size_t>(given) >= sig.required) return true;
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (slots[i] == nullptr) missing.push_back(sig.params[i].name);
    }
    // Keywords can fill what the positions left open. With a, b and c required, f(1, c=3) reports
    // only 'b', while f(1, b=2, c=3) ends here.
    if (missing.empty()) return true;
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name.c_str(),
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 quoted_list(missing).c_str());
    return false;
}

}  // namespace

bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) noexcept {
    try {
        // Must come before the copy, which would otherwise write past the slots of this signature.
        if (static_cast<std::size_t>(nargs) > sig.count) return too_many(sig, nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        if (kwnames != nullptr) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                // Keyword values follow the positional ones in the same array. For f(1, b=2),
                // nargs is 1, kwnames is ('b',) and the value of b is args[1].
                if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
            }
        }
        return check_missing(sig, nargs, slots);
    } catch (...) {
        // The list of missing names is built with C++ allocations, which may throw; the exception
        // is turned into a Python error here.
        PyErr_NoMemory();
        return false;
    }
}

// The same binding for callers that receive a tuple and a dict, as a type's constructor does. Slot
// rules and messages match bind_fastcall; kwargs may be null when no keywords were passed.
bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept {
    try {
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (static_cast<std::size_t>(nargs) > sig.count) return too_many(sig, nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
        if (kwargs != nullptr) {
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *value = nullptr;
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

// Builds the "name(a, b=0.9)" line that CPython parses out of a docstring for introspection when
// "\n--\n\n" follows it. `$self` marks the bound instance, which tools then hide from the
// displayed parameters.
std::string text_signature(const char* name, const Signature& sig, bool method) {
    std::string out = std::string(name) + "(";
    bool first = true;
    if (method) {
        out += "$self";
        first = false;
    }
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (!first) out += ", ";
        first = false;
        out += sig.params[i].name;
        if (sig.params[i].default_text != nullptr) {
            out += "=";
            out += sig.params[i].default_text;
        }
    }
    return out + ")";
}

// ============================================================== converters

bool Converter<WeightMap>::convert(PyObject* obj, WeightMap& out) noexcept {
    // Dict subclasses pass too, but PyDict_Next reads the stored entries directly and ignores an
    // overridden `items` or `__iter__`.
    if (!PyDict_Check(obj)) return conversion_error(obj, "PyDict");
    try {
        const Py_ssize_t start_size = PyDict_GET_SIZE(obj);
        out.clear();
        out.reserve(static_cast<std::size_t>(start_size));
        Py_ssize_t pos = 0;
        Py_ssize_t seen = 0;
        PyObject *key = nullptr, *value = nullptr;
        for (;;) {
            // Checked before each step because converting the previous entry may have run Python
            // code that added or removed keys.
            if (PyDict_GET_SIZE(obj) != start_size) {
                set_internal_error("dictionary changed size during iteration");
                return false;
            }
            if (!PyDict_Next(obj, &pos, &key, &value)) break;
            // Catches changes that keep the size equal, such as deleting one key and adding
            // another. In a dict of 2 entries, a third one turning up here means the keys were
            // swapped during the walk. It also bounds the loop.
            if (seen == start_size) {
                set_internal_error("dictionary keys changed during iteration");
                return false;
            }
            ++seen;
            // The conversions may run Python code that drops these entries.
            Ref k = Ref::borrow(key);
            Ref v = Ref::borrow(value);
            Index index = 0;
            float weight = 0.0f;
            // On failure the converter's error stands and `out` keeps the entries read so far, so
            // callers must not use it after false.
            if (!Converter<Index>::convert(k.get(), index)) return false;
            if (!Converter<float>::convert(v.get(), weight)) return false;
            // If two different keys convert to the same index, the one later in dict order wins.
            out.insert_or_assign(index, weight);
        }
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

namespace detail {

bool is_ndarray(PyObject* obj) noexcept {
    // numpy's array type is a static type; a Python class can borrow its
    // name but is always a heap type.
    const PyTypeObject* type = Py_TYPE(obj);
    // Only the exact array type matches: subclasses written in Python are heap types and are
    // refused. Comparing names avoids needing numpy's headers or importing it.
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, "numpy.ndarray") == 0;
}

// Opens a one-dimensional numeric buffer for direct reading. On true the caller owns `view` and
// must release it once done with `out`, whose data pointer refers into it. On false nothing is
// held and no Python error is set, so the caller can try another way.
bool open_array(PyObject* obj, Py_buffer& view, ArrayView& out) noexcept {
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    // The buffer protocol defines a missing format as unsigned bytes.
    const char* format = view.format ? view.format : "B";
    // A '>' or '!' prefix is not skipped, so big-endian data fails the single-character test
    // below. "<f" becomes "f" and is accepted as a 4-byte float.
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    char kind = 0;
    int size = 0;
    if (format[0] != '\0' && format[1] == '\0') {
        switch (format[0]) {
            case 'b': kind = 'i'; size = 1; break;
            case 'h': kind = 'i'; size = 2; break;
            case 'i': kind = 'i'; size = 4; break;
            case 'l': case 'q': case 'n': kind = 'i'; size = 8; break;
            case 'B': kind = 'u'; size = 1; break;
            case 'H': kind = 'u'; size = 2; break;
            case 'I': kind = 'u'; size = 4; break;
            case 'L': case 'Q': case 'N': kind = 'u'; size = 8; break;
            case 'f': kind = 'f'; size = 4; break;
            case 'd': kind = 'f'; size = 8; break;
            default: break;
        }
    }
    // The itemsize check ties the format letter to the real layout: where 'l' is 4 bytes wide it
    // does not equal the 8 set above, and the array is refused instead of misread.
    if (kind == 0 || view.ndim != 1 || view.itemsize != size || view.shape == nullptr) {
        PyBuffer_Release(&view);
        return false;
    }
    out.data = static_cast<const char*>(view.buf);
    out.length = view.shape[0];
    // The stride is in bytes and can be negative: for a reversed view of doubles it is -8, with
    // `buf` at the first logical element. Step by it instead of assuming packed items.
    out.stride = view.strides ? view.strides[0] : view.itemsize;
    out.kind = kind;
    out.itemsize = size;
    return true;
}

}  // namespace detail

IntCache& IntCache::instance() {
    static IntCache* cache = [] {
        auto* c = new IntCache();  // lives for the process, like the types
        // Room for 2^bits recorded slot numbers is set aside at once, so recording up to that many
        // does not reallocate.
        c->used_.reserve(std::size_t{1} << bits);
        return c;
    }();
    return *cache;
}

// Drops the cached objects by visiting only the slots listed in used_, not the whole table. It
// needs the interpreter lock, since dropping a reference may free the object. A slot listed twice
// does no harm, because Py_CLEAR leaves it null.
void IntCache::release() noexcept {
    for (const std::uint32_t i : used_) {
        Py_CLEAR(slots_[i].obj);
    }
    used_.clear();
}

namespace detail {

PyObject* new_dict(std::size_t n) {
    // Presized, so filling it never rehashes.
    return checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(n)));
}

}  // namespace detail

// ============================================================== assembly

namespace {

// Id of the interpreter that first imported the module; -1 means none yet, as real ids are not
// negative.
std::atomic<std::int64_t> bound_interpreter{-1};
// Holds its own reference once an import succeeds, and later imports hand out new references to
// the same module.
PyObject* cached_module = nullptr;

/// Appends `name` to the module's __all__, creating the list when missing.
void append_to_all(PyObject* module, PyObject* name) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute leads to a new list; any other lookup error is passed on.
        // PythonError carries no text because the Python error is already set.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
    }
    if (!PyList_Check(all.get())) {
        conversion_error(all.get(), "PyList");
        throw PythonError{};
    }
    if (PyList_Append(all.get(), name) < 0) {
        // The KernelError brings its own message, so the pending Python error is cleared first.
        PyErr_Clear();
        throw KernelError("could not append __name__ to __all__");
    }
}

// Creates the function object and publishes it under its name. The function keeps a pointer to
// `def`, and `def` points into row.doc, so both must stay in place and unchanged as long as the
// function lives.
void add_function(PyObject* module, CallableRow& row, PyMethodDef& def) {
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) throw PythonError{};
    Ref module_name_obj(PyUnicode_FromString(module_name));
    if (!module_name_obj) throw PythonError{};
    def = PyMethodDef{row.name, row.entry, row.flags, row.doc.c_str()};
    // The module is passed as the function's self, and its name becomes the function's
    // `__module__`.
    Ref fn(PyCMethod_New(&def, module, module_name_obj.get(), nullptr));
    if (!fn) throw PythonError{};
    Ref name(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) throw PythonError{};
    if (!PyUnicode_Check(name.get())) {
        conversion_error(name.get(), "PyString");
        throw PythonError{};
    }
    append_to_all(module, name.get());
    if (PyObject_SetAttr(module, name.get(), fn.get()) < 0) throw PythonError{};
}

/// Creates (once per process) the type object of a class row.
PyTypeObject* create_type(ClassRow& row) {
    // The slot doubles as the "already created" mark, so a repeated import reuses the type and
    // existing instances keep matching it.
    if (*row.slot != nullptr) return *row.slot;
    row.doc = text_signature(row.name, *row.ctor_signature, false) + "\n--\n\n";
    // The doc is handed over as a C string, which would end at the first NUL.
    if (row.doc.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
        throw PythonError{};
    }
    // An earlier attempt may have failed after filling the table, so it is rebuilt from empty.
    row.method_defs.clear();
    for (CallableRow& m : row.methods) {
        // A method without a signature takes no arguments and gets "name($self)". The string is
        // stored in the row because the method table keeps a pointer to its characters.
        m.doc = (m.signature ? text_signature(m.name, *m.signature, true)
                             : std::string(m.name) + "($self)") +
                "\n--\n\n" + m.docstring;
        if (m.signature) m.signature->full_name = std::string(row.name) + "." + m.name + "()";
        row.method_defs.push_back(PyMethodDef{m.name, m.entry, m.flags, m.doc.c_str()});
    }
    // The all-null entry ends the table; the interpreter walks it without a count.
    row.method_defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    row.ctor_signature->full_name = std::string(row.name) + ".__new__()";

    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(row.doc.c_str())},
        {Py_tp_methods, row.method_defs.data()},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_new, reinterpret_cast<void*>(row.ctor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(row.dealloc)},
        {0, nullptr},
    };
    // The default flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass the type,
    // and Py_TPFLAGS_HAVE_GC, so the cycle collector does not track instances.
    PyType_Spec type_spec{row.type_name.c_str(), static_cast<int>(row.basicsize), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) throw PythonError{};
    *row.slot = reinterpret_cast<PyTypeObject*>(type);
    return *row.slot;
}

// Publishes a class under its name and in `__all__`. Only a failure to create the type is wrapped
// in a RuntimeError naming the class; errors from the later steps pass through as they are.
void add_class(PyObject* module, ClassRow& row) {
    PyTypeObject* type = nullptr;
    try {
        type = create_type(row);
    } catch (const PythonError&) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        // Fetching splits the traceback from the exception; it is attached again so that it still
        // shows when the exception appears as a cause.
        if (tb) PyException_SetTraceback(v, tb);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        // The original exception `v` is kept back from the releases above, because it becomes the
        // cause of this new error.
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", row.name);
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, v);  // steals v
        PyErr_Restore(t2, v2, tb2);
        // The RuntimeError is now the pending Python error, so the same PythonError still
        // describes the state correctly.
        throw;
    }
    Ref name(PyUnicode_FromString(row.name));
    if (!name) throw PythonError{};
    append_to_all(module, name.get());
    if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) < 0) throw PythonError{};
}

}  // namespace

PyObject* import_module(PyModuleDef* definition, std::deque<CallableRow>& functions,
                        std::deque<ClassRow>& classes) noexcept {
    return guarded([&]() -> PyObject* {
        const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            }
            return nullptr;
        }
        std::int64_t expected = -1;
        // The first import stores its id. When the exchange fails, `expected` receives the stored
        // id: with 0 stored, interpreter 0 passes again and interpreter 1 gets the ImportError.
        if (!bound_interpreter.compare_exchange_strong(expected, id) && expected != id) {
            PyErr_SetString(PyExc_ImportError,
                            "orvela_native_core does not support sub-interpreters: it is already "
                            "loaded in another interpreter of this process");
            return nullptr;
        }
        if (cached_module != nullptr) return Py_NewRef(cached_module);

        Ref module(PyModule_Create2(definition, 1013));
        if (!module) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            }
            return nullptr;
        }
        // Static because the function objects keep pointers to these entries after the import
        // returns.
        static std::deque<PyMethodDef> function_defs(functions.size());
        std::size_t i = 0;
        for (CallableRow& row : functions) {
            row.doc = text_signature(row.name, *row.signature, false) + "\n--\n\n" + row.docstring;
            if (row.doc.find('\0') != std::string::npos) {
                PyErr_SetString(PyExc_ValueError, "function doc cannot contain NUL byte.");
                return nullptr;
            }
            add_function(module.get(), row, function_defs[i++]);
        }
        for (ClassRow& row : classes) add_class(module.get(), row);

        // Building the module runs interpreter code that may import it again; if a nested import
        // finished first, its module is returned so that one object is shared.
        if (cached_module != nullptr) return Py_NewRef(cached_module);
        // The cache takes a reference of its own, and the one in `module` goes to the caller.
        cached_module = Py_NewRef(module.get());
        return module.release();
    });
}

}  // namespace orvela::binding
