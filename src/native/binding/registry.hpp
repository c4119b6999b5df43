// Registration rows: one per function, class and method, and the module
// assembly that publishes them.
//
// A row names the kernel and lists its parameters; everything else (entry
// point, calling convention, the complete binding description with its full
// name, the doc string with its text signature) is derived from it here, so
// adding a function is one row. A row that asks for something the binding
// cannot do (a default on a parameter that is not a float or before one
// without, the lock released around a kernel that takes Python objects)
// fails the import with a SystemError naming the callable.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "binding/entry.hpp"
#include "binding/instance.hpp"
#include "binding/signature.hpp"

namespace orvela::binding {

/// What a row may add to its parameter list.
struct RowOptions {
    /// Run the kernel with the interpreter lock released: arguments are
    /// converted before and the result built after, with the lock; the
    /// instance and argument accesses are held throughout.
    bool release_lock = false;
    /// With release_lock, for kernels that change nothing: Ctrl-C abandons
    /// the kernel at its interruption points, and a signal handler that
    /// returns starts it over (see binding/interrupt.hpp).
    bool interruptible = false;
    /// The parameter a result converter may hand objects back from.
    const char* result_from = nullptr;
    /// Docstring text after the text signature.
    const char* doc = "";
};

/// Stands for the empty parameter list of a row that also gives options.
struct NoArgs {};
inline constexpr NoArgs kNoArgs{};

/// A function or method as the interpreter sees it.
struct CallableRow {
    const char* name;
    PyCFunction entry;
    int flags;
    std::string doc;  ///< text signature, "--", docstring
};

namespace detail {

/// Sets the SystemError of a row the binding cannot serve and throws.
[[noreturn]] void row_error(const std::string& full_name, const char* what);

/// Builds the binding description of kernel `Kernel` in its static place.
template <auto Kernel, class Args, bool TakesObjects, bool ChangesArguments, class Result, std::size_t N>
const Signature& describe(std::string full_name, const Param* params, const RowOptions& options) {
    static_assert(N <= kMaxParams, "too many parameters for one callable");
    static_assert(N == std::tuple_size_v<Args>, "one parameter per kernel argument");
    Signature sig;
    sig.full_name = std::move(full_name);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((params[I].default_text != nullptr && !std::is_same_v<std::tuple_element_t<I, Args>, float>
              ? row_error(sig.full_name, "only float parameters can have a default")
              : void()),
         ...);
    }(std::make_index_sequence<N>{});
    for (std::size_t i = 0; i < N; ++i) {
        sig.params[i] = params[i];
        if (params[i].default_text != nullptr) continue;
        if (sig.required != i) row_error(sig.full_name, "a parameter without a default follows one with a default");
        sig.required = i + 1;
    }
    sig.count = N;
    if (options.result_from != nullptr) {
        for (std::size_t i = 0; i < N; ++i) {
            if (std::string_view(params[i].name) == options.result_from) sig.result_source = i;
        }
        if (sig.result_source == kNoParam) row_error(sig.full_name, "its result source is not one of its parameters");
    } else if constexpr (requires(Result r, PyObject* source) {
                             ToPython<std::remove_cvref_t<Result>>::convert(std::move(r), source);
                         }) {
        row_error(sig.full_name, "its result is built from an argument: name it with result_from");
    }
    if (options.release_lock && TakesObjects) {
        row_error(sig.full_name, "a kernel that takes Python objects cannot run without the lock");
    }
    if (options.interruptible && (!options.release_lock || ChangesArguments)) {
        row_error(sig.full_name, "only a released kernel that changes nothing can be interrupted");
    }
    sig.release_lock = options.release_lock;
    sig.interruptible = options.interruptible;
    Signature& slot = signature_of<Kernel>;
    slot = std::move(sig);
    return slot;
}

template <auto Kernel, std::size_t N>
const Signature& describe_kernel(std::string full_name, const Param* params, const RowOptions& options) {
    using K = KernelTraits<decltype(Kernel)>;
    return describe<Kernel, typename K::Args, K::takes_objects, K::changes_arguments, typename K::Result, N>(
        std::move(full_name), params, options);
}

/// "name(a, b=0.9)\n--\n\n" or, for methods, "name($self, a)\n--\n\n", then the docstring.
std::string doc_string(const char* name, const Signature& sig, bool method, const char* docstring);

template <class F>
PyCFunction as_cfunction(F entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace detail

/// A module function row.
template <auto Kernel, std::size_t N>
CallableRow function(const char* name, const Param (&params)[N], const RowOptions& options = {}) {
    const Signature& sig = detail::describe_kernel<Kernel, N>(std::string(name) + "()", params, options);
    return {name, detail::as_cfunction(&function_entry<Kernel>), METH_FASTCALL | METH_KEYWORDS,
            detail::doc_string(name, sig, false, options.doc)};
}

/// A class row: the class's name and constructor parameters, then its
/// methods in table order, each added with `.method<&T::m>(name, params)`.
/// Const methods take shared access to the instance, the others exclusive.
struct ClassRow {
    const char* name;
    std::string type_name;  ///< "builtins.<name>"
    std::string doc;        ///< constructor text signature and "--"
    newfunc ctor;
    destructor dealloc;
    Py_ssize_t basicsize;
    PyTypeObject** slot;
    std::vector<CallableRow> methods;
    std::vector<PyMethodDef> method_defs;  ///< filled at assembly, lives forever

    /// A method taking arguments.
    template <auto Method, std::size_t N>
    ClassRow&& method(const char* method_name, const Param (&params)[N], const RowOptions& options = {}) && {
        const Signature& sig = detail::describe_kernel<Method, N>(full_name(method_name), params, options);
        methods.push_back({method_name, detail::as_cfunction(&method_entry<Method>), METH_FASTCALL | METH_KEYWORDS,
                           detail::doc_string(method_name, sig, true, options.doc)});
        return std::move(*this);
    }

    /// A method without arguments.
    template <auto Method>
    ClassRow&& method(const char* method_name) && {
        return std::move(*this).template method<Method>(method_name, kNoArgs, {});
    }

    /// A method without arguments, with options.
    template <auto Method>
    ClassRow&& method(const char* method_name, NoArgs, const RowOptions& options) && {
        static_assert(KernelTraits<decltype(Method)>::arity == 0, "list the method's parameters");
        const Signature& sig = detail::describe_kernel<Method, 0>(full_name(method_name), nullptr, options);
        methods.push_back({method_name, detail::as_cfunction(&noargs_entry<Method>), METH_NOARGS,
                           detail::doc_string(method_name, sig, true, options.doc)});
        return std::move(*this);
    }

private:
    std::string full_name(const char* method_name) const { return std::string(name) + "." + method_name + "()"; }
};

/// The row of class T, constructed from arguments of types A...
template <class T, class... A, std::size_t N>
ClassRow class_(const char* name, const Param (&params)[N]) {
    static_assert(N == sizeof...(A), "one parameter per constructor argument");
    constexpr auto kernel = &construct<T, A...>;
    const Signature& sig = detail::describe_kernel<kernel, N>(std::string(name) + ".__new__()", params, {});
    ClassSlot<T>::name = name;
    return {name,
            std::string("builtins.") + name,
            detail::doc_string(name, sig, false, ""),
            &new_entry<kernel>,
            &dealloc_instance<T>,
            static_cast<Py_ssize_t>(sizeof(Instance<T>)),
            &ClassSlot<T>::type,
            {},
            {}};
}

/// A class of another module of this package whose instances this module's
/// callables take: adopted at import from the module that defines it.
struct AdoptedClass {
    const char* name;
    Py_ssize_t basicsize;
    PyTypeObject** slot;
    const char** slot_name;
};

template <class T>
AdoptedClass adopt(const char* name) {
    return {name, static_cast<Py_ssize_t>(sizeof(Instance<T>)), &ClassSlot<T>::type, &ClassSlot<T>::name};
}

/// What a module publishes and what it takes from elsewhere. The tables are
/// built inside the import, so a row error fails the import.
struct ModuleTables {
    std::deque<CallableRow>& (*functions)();
    std::deque<ClassRow>& (*classes)() = nullptr;
    /// The module whose classes are adopted, e.g. "orvela_engine.orvela_native_core".
    const char* class_module = nullptr;
    std::vector<AdoptedClass> (*adopted)() = nullptr;
};

/// The body of PyInit: the import guard, classes adopted from another
/// module (such a module also gets the internal-error type as its
/// `InternalError` attribute), then functions and classes added in table order. Returns a new
/// reference or NULL with an error set.
PyObject* import_module(PyModuleDef* definition, const ModuleTables& tables) noexcept;

}  // namespace orvela::binding
