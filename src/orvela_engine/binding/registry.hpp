// Registration rows: one per function, class and method, and the module
// assembly that publishes them.
//
// A row names the kernel and lists its parameters; everything else (entry
// point, calling convention, doc string with its text signature, binding
// description) is derived from it here, so adding a function is one row.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "binding/instance.hpp"
#include "binding/signature.hpp"

namespace orvela::binding {

/// A function or method as the interpreter sees it.
struct CallableRow {
    const char* name;
    PyCFunction entry;
    int flags;
    Signature* signature;  ///< null for no-args methods
    std::string docstring;
    std::string doc;       ///< filled at assembly: text signature, "--", docstring
};

struct ClassRow {
    const char* name;
    std::string type_name;  ///< "builtins.<name>"
    Signature* ctor_signature;
    newfunc ctor;
    destructor dealloc;
    Py_ssize_t basicsize;
    PyTypeObject** slot;
    std::vector<CallableRow> methods;
    std::string doc;                     ///< filled at assembly
    std::vector<PyMethodDef> method_defs;  ///< filled at assembly, lives forever
};

namespace detail {
template <std::size_t N>
Signature* describe(Signature& sig, const Param (&params)[N]) {
    static_assert(N <= max_params);
    std::size_t required = 0;
    for (std::size_t i = 0; i < N; ++i) {
        sig.params[i] = params[i];
        if (params[i].default_text == nullptr) required = i + 1;
    }
    sig.count = N;
    sig.required = required;
    return &sig;
}

template <class F>
PyCFunction as_cfunction(F entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}
}  // namespace detail

/// A module function row.
template <auto Kernel, std::size_t N>
CallableRow function(const char* name, const Param (&params)[N], const char* docstring = "") {
    static_assert(N == KernelTraits<decltype(Kernel)>::arity, "one parameter per kernel argument");
    Signature* sig = detail::describe(signature_of<Kernel>, params);
    sig->full_name = std::string(name) + "()";
    return {name, detail::as_cfunction(&function_entry<Kernel>), METH_FASTCALL | METH_KEYWORDS, sig,
            docstring, {}};
}

/// A method row taking arguments.
template <auto Method, std::size_t N>
CallableRow method(const char* name, const Param (&params)[N]) {
    static_assert(N == KernelTraits<decltype(Method)>::arity, "one parameter per kernel argument");
    Signature* sig = detail::describe(signature_of<Method>, params);
    return {name, detail::as_cfunction(&method_entry<Method>), METH_FASTCALL | METH_KEYWORDS, sig, "", {}};
}

/// A method row without arguments.
template <auto Method>
CallableRow method(const char* name) {
    static_assert(KernelTraits<decltype(Method)>::arity == 0);
    return {name, detail::as_cfunction(&noargs_entry<Method>), METH_NOARGS, nullptr, "", {}};
}

/// The constructor of T from the listed argument types.
template <class T, class... A>
struct Init {
    static constexpr auto kernel = &construct<T, A...>;
    Signature* signature;
};

template <class T, class... A, std::size_t N>
Init<T, A...> init(const Param (&params)[N]) {
    static_assert(N == sizeof...(A), "one parameter per constructor argument");
    return {detail::describe(signature_of<&construct<T, A...>>, params)};
}

/// A class row: its constructor and its methods in table order.
template <class T, class... A>
ClassRow class_(const char* name, Init<T, A...> ctor, std::vector<CallableRow> methods) {
    ClassSlot<T>::name = name;
    return {name,
            std::string("builtins.") + name,
            ctor.signature,
            &new_entry<Init<T, A...>::kernel>,
            &dealloc_instance<T>,
            static_cast<Py_ssize_t>(sizeof(Instance<T>)),
            &ClassSlot<T>::type,
            std::move(methods),
            {},
            {}};
}

/// The body of PyInit: the import guard, then functions and classes added
/// in table order. Returns a new reference or NULL with an error set.
PyObject* import_module(PyModuleDef* definition, std::deque<CallableRow>& functions,
                        std::deque<ClassRow>& classes) noexcept;

}  // namespace orvela::binding
