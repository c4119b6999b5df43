// Module assembly: the import guard, classes adopted from another module,
// then the functions and classes of the registration table.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "binding/errors.hpp"
#include "binding/registry.hpp"
#include "binding/signature.hpp"
#include "common/kernel_error.hpp"

namespace orvela::binding {

namespace {

// Builds the extension module once per process and returns the same object to later imports.
// import_module first binds the process to one interpreter, then adopts classes from another
// module into their slots, and adds functions before classes. Helpers report failure by setting a
// Python exception and throwing PythonError, which abandons the half-built module. Python objects
// made here keep pointers into the table rows and method definitions, so those must stay in place
// for the life of the process. The value -1 means that no interpreter is bound yet.
std::atomic<std::int64_t> bound_interpreter{-1};
// Strong reference, set only after the whole module is built. A failed import leaves it null, so
// the next one starts again, reusing the class slots already filled.
PyObject* cached_module = nullptr;

/// Appends `name` to the module's __all__, creating the list when missing.
void append_to_all(PyObject* module, PyObject* name) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute leads to a new list; any other error from the lookup is passed
        // on.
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
        // The Python error is dropped because the KernelError thrown next carries the failure
        // instead.
        PyErr_Clear();
        throw KernelError("could not append __name__ to __all__");
    }
}

void add_function(PyObject* module, CallableRow& row, PyMethodDef& def) {
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) throw PythonError{};
    Ref module_name_obj(PyUnicode_FromString(module_name));
    if (!module_name_obj) throw PythonError{};
    // The function object keeps the address of `def` and does not copy it, so `def` and the row's
    // strings must outlive the function. The caller passes an element of a static deque for this
    // reason.
    def = PyMethodDef{row.name, row.entry, row.flags, row.doc.c_str()};
    Ref fn(PyCMethod_New(&def, module, module_name_obj.get(), nullptr));
    if (!fn) throw PythonError{};
    // The name is read back from the function object, so the __all__ entry and the module
    // attribute use the same string.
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
    // A filled slot means the type exists, for example from an import that failed later on.
    // Returning here also keeps method_defs untouched while the type's methods point into it.
    if (*row.slot != nullptr) return *row.slot;
    if (row.doc.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
        throw PythonError{};
    }
    // An earlier attempt may have filled the table and then failed; without clearing, new entries
    // would land behind its terminator and never be read.
    row.method_defs.clear();
    for (const CallableRow& m : row.methods) {
        row.method_defs.push_back(PyMethodDef{m.name, m.entry, m.flags, m.doc.c_str()});
    }
    // The null entry marks the end of the table for the interpreter.
    row.method_defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});

    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(row.doc.c_str())},
        {Py_tp_methods, row.method_defs.data()},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_new, reinterpret_cast<void*>(row.ctor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(row.dealloc)},
        {0, nullptr},
    };
    // Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass the type; adopt_classes relies
    // on the same flag to recognise it.
    PyType_Spec type_spec{row.type_name.c_str(), static_cast<int>(row.basicsize), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) throw PythonError{};
    *row.slot = reinterpret_cast<PyTypeObject*>(type);
    return *row.slot;
}

void add_class(PyObject* module, ClassRow& row) {
    PyTypeObject* type = nullptr;
    try {
        type = create_type(row);
    } catch (const PythonError&) {
        // Replaces the pending exception with a RuntimeError naming the class and keeps the
        // original as its __cause__. The original must be fetched first, since PyErr_Format would
        // overwrite it.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        // A fetched traceback is separate from the exception value, so it is attached before `tb`
        // is released.
        if (tb) PyException_SetTraceback(v, tb);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", row.name);
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, v);  // steals v
        PyErr_Restore(t2, v2, tb2);
        // The same C++ exception goes on, now standing for the RuntimeError restored above.
        throw;
    }
    Ref name(PyUnicode_FromString(row.name));
    if (!name) throw PythonError{};
    append_to_all(module, name.get());
    if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) < 0) throw PythonError{};
}

/// The attribute `name` of the module `module_name`, imported.
Ref import_attribute(const char* module_name, const char* name) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) throw PythonError{};
    Ref attribute(PyObject_GetAttrString(module.get(), name));
    if (!attribute) throw PythonError{};
    return attribute;
}

/// Takes the class objects of another module of the package by identity:
/// each must be the type that module's class rows created (a type of the
/// expected name and instance size, made by the binding, not by a class
/// statement), else the import fails.
void adopt_classes(const char* module_name, const std::vector<AdoptedClass>& classes) {
    for (const AdoptedClass& c : classes) {
        Ref found = import_attribute(module_name, c.name);
        const std::string expected_name = std::string("builtins.") + c.name;
        auto* type = reinterpret_cast<PyTypeObject*>(found.get());
        // PyType_CheckExact comes first, so the type's fields are read only when the object really
        // is a type. A class statement sets BASETYPE, and its tp_name has no module prefix,
        // whereas a class `Grid` must read "builtins.Grid" here. The size must match because
        // instances are later cast to this module's native layout.
        const bool genuine = PyType_CheckExact(found.get()) && (type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
                             !(type->tp_flags & Py_TPFLAGS_BASETYPE) && type->tp_basicsize == c.basicsize &&
                             type->tp_itemsize == 0 && type->tp_base == &PyBaseObject_Type &&
                             expected_name == type->tp_name;
        if (!genuine) {
            PyErr_Format(PyExc_ImportError, "%s.%s is not the class this module was built against", module_name,
                         c.name);
            throw PythonError{};
        }
        // The first adoption moves the reference into the slot. On a repeated import the same type
        // passes both branches and `found` drops its extra reference; a different type is refused,
        // as the slot already serves argument checks.
        if (*c.slot == nullptr) {
            *c.slot = reinterpret_cast<PyTypeObject*>(found.release());  // kept for the process
            *c.slot_name = c.name;
        } else if (*c.slot != type) {
            PyErr_Format(PyExc_ImportError, "%s.%s changed since this module adopted it", module_name, c.name);
            throw PythonError{};
        }
    }
}

/// Hands the internal-error type over as the module's `InternalError`, so the
/// package can publish it without it being an attribute of the core module.
void add_internal_error(PyObject* module) {
    PyObject* type = internal_error_type();
    if (type == nullptr || PyModule_AddObjectRef(module, "InternalError", type) < 0) throw PythonError{};
}

}  // namespace

namespace detail {

void row_error(const std::string& full_name, const char* what) {
    PyErr_Format(PyExc_SystemError, "cannot register %s: %s", full_name.c_str(), what);
    throw PythonError{};
}

std::string doc_string(const char* name, const Signature& sig, bool method, const char* docstring) {
    // CPython splits the text at the "--" line: "f(x)\n--\n\nAdds." gives the signature "(x)" and
    // the doc "Adds.".
    return text_signature(name, sig, method) + "\n--\n\n" + docstring;
}

}  // namespace detail

PyObject* import_module(PyModuleDef* definition, const ModuleTables& tables) noexcept {
    return guarded([&]() -> PyObject* {
        const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            }
            return nullptr;
        }
        std::int64_t expected = -1;
        // The first import swaps -1 for its id. Later the exchange fails and loads the bound id
        // into `expected`: with 0 bound, an import from interpreter 0 goes on and one from
        // interpreter 1 gets the ImportError.
        if (!bound_interpreter.compare_exchange_strong(expected, id) && expected != id) {
            PyErr_Format(PyExc_ImportError,
                         "%s does not support sub-interpreters: it is already "
                         "loaded in another interpreter of this process",
                         definition->m_name);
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
        // Found or created now, so that no later failure has to create it.
        if (internal_error_type() == nullptr) throw PythonError{};
        // Adoption comes before any function is added, so a mismatched class stops the import
        // early.
        if (tables.adopted != nullptr) {
            adopt_classes(tables.class_module, tables.adopted());
            add_internal_error(module.get());
        }
        std::deque<CallableRow>& functions = tables.functions();
        // Static because function objects point into it. It is sized on the first run only, so the
        // table must not have more rows on a later attempt.
        static std::deque<PyMethodDef> function_defs(functions.size());
        std::size_t i = 0;
        for (CallableRow& row : functions) {
            // The doc is handed over as a C string, which an embedded NUL would cut short.
            if (row.doc.find('\0') != std::string::npos) {
                PyErr_SetString(PyExc_ValueError, "function doc cannot contain NUL byte.");
                return nullptr;
            }
            add_function(module.get(), row, function_defs[i++]);
        }
        if (tables.classes != nullptr) {
            for (ClassRow& row : tables.classes()) add_class(module.get(), row);
        }

        // Importing the other module can run Python code, during which another import of this
        // module may have finished. The module cached first wins and this one is dropped.
        if (cached_module != nullptr) return Py_NewRef(cached_module);
        // Two references are needed: this one stays in the cache, and the one released below goes
        // to the caller.
        cached_module = Py_NewRef(module.get());
        return module.release();
    });
}

}  // namespace orvela::binding
