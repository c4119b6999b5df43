// Entry points generated from kernel signatures.
//
// A kernel (free function, member function or constructor) names its native
// parameter and result types; these templates bind the Python arguments,
// take the instance's access, convert each argument with FromPython<T>, call
// the kernel and convert its result with ToPython<T>. Everything runs inside
// `guarded`, which turns every C++ exception into a Python exception.
//
// Only generic converters are included here. A converter for one kernel's
// own result type is a ToPython specialization that the registration table
// includes before its rows, which is where the entries are instantiated.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/errors.hpp"
#include "binding/from_python.hpp"
#include "binding/instance.hpp"
#include "binding/instance_args.hpp"
#include "binding/interrupt.hpp"
#include "binding/python.hpp"
#include "binding/signature.hpp"
#include "binding/to_python.hpp"
#include "common/kernel_error.hpp"

namespace orvela::binding {

// ---------------------------------------------------------------- discipline

/// Runs `body` (returning a new reference or NULL with an error set) and
/// turns every escaping C++ exception into the matching Python exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        try {
            return body();
        } catch (const PythonError&) {
            return nullptr;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return nullptr;
        } catch (const std::exception& e) {
            set_internal_error(e.what());
            return nullptr;
        } catch (...) {
            set_internal_error(nullptr);
            return nullptr;
        }
    } catch (...) {
        panic_at_boundary();
    }
}

// ---------------------------------------------------------------- traits

/// Parameter, result and class types of a kernel pointer.
template <class F>
struct KernelTraits;

template <class R, class... A>
struct KernelTraits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<typename ParamKind<A>::type...>;
    static constexpr std::size_t arity = sizeof...(A);
    /// Arguments handed over as Python objects, which need the lock.
    static constexpr bool takes_objects = (std::is_same_v<std::remove_cvref_t<A>, PyObject*> || ...);
    /// An argument taken by non-const reference (an instance it changes).
    static constexpr bool changes_arguments =
        ((std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>) || ...);
};
template <class R, class... A>
struct KernelTraits<R (*)(A...) noexcept> : KernelTraits<R (*)(A...)> {};

template <class R, class C, class... A>
struct KernelTraits<R (C::*)(A...)> {
    using Result = R;
    using Class = C;
    using Args = std::tuple<typename ParamKind<A>::type...>;
    static constexpr std::size_t arity = sizeof...(A);
    static constexpr bool takes_objects = (std::is_same_v<std::remove_cvref_t<A>, PyObject*> || ...);
    static constexpr bool exclusive = true;
    static constexpr bool changes_arguments = true;
};
template <class R, class C, class... A>
struct KernelTraits<R (C::*)(A...) noexcept> : KernelTraits<R (C::*)(A...)> {};

template <class R, class C, class... A>
struct KernelTraits<R (C::*)(A...) const> : KernelTraits<R (C::*)(A...)> {
    static constexpr bool exclusive = false;
    static constexpr bool changes_arguments =
        ((std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>) || ...);
};
template <class R, class C, class... A>
struct KernelTraits<R (C::*)(A...) const noexcept> : KernelTraits<R (C::*)(A...) const> {};

/// The binding description of each registered kernel: written once, whole,
/// by the kernel's registration row, and only read by its entry.
template <auto Kernel>
inline Signature signature_of{};

/// Constructors as kernels: builds T from the converted arguments.
template <class T, class... A>
T construct(A... args) {
    return T(args...);
}

// ---------------------------------------------------------------- conversion

/// Converts every bound slot in parameter order, stopping at the first
/// failure (argument-name rule applied); omitted defaults take theirs.
template <class Args, std::size_t... I>
void convert_args(const Signature& sig, PyObject* const* slots, Args& out,
                  std::index_sequence<I...>) {
    auto one = [&](auto index, auto& value) {
        constexpr std::size_t i = decltype(index)::value;
        using T = std::remove_cvref_t<decltype(value)>;
        PyObject* obj = slots[i];
        if (obj == nullptr) {
            if constexpr (std::is_same_v<T, float>) {
                value = sig.params[i].default_value;
                return;
            } else {
                throw KernelError("missing argument without a default");
            }
        }
        if (!FromPython<T>::convert(obj, value)) {
            prefix_argument_error(sig.params[i].name);
            throw PythonError{};
        }
    };
    (one(std::integral_constant<std::size_t, I>{}, std::get<I>(out)), ...);
}

/// The interpreter lock given up for the life of the guard.
class ReleasedLock {
public:
    ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* state_;
};

/// Runs a released kernel that changes nothing until it completes or a
/// signal handler raises: Ctrl-C stops it at its next interruption point,
/// and a handler that returns lets it start over (see binding/interrupt.hpp).
/// The arguments are lent, never moved, so that a new start sees them whole.
template <class R, class Fn, class Args>
R run_interruptible(Fn& fn, Args& args) {
    for (;;) {
        {
            const SigintWatch watch;
            // Signals that came before the watch are not left for later.
            if (PyErr_CheckSignals() < 0) throw PythonError{};
            try {
                const ReleasedLock unlocked;
                return std::apply([&](auto&... a) -> R { return fn(a...); }, args);
            } catch (const StopRequested&) {
            }
        }
        if (PyErr_CheckSignals() < 0) throw PythonError{};
    }
}

/// Runs `fn` on the converted arguments, without the interpreter lock when
/// the signature asks for it.
template <class R, class Fn, class Args>
R run_kernel(const Signature& sig, Fn&& fn, Args& args) {
    if (sig.interruptible) return run_interruptible<R>(fn, args);
    std::optional<ReleasedLock> unlocked;
    if (sig.release_lock) unlocked.emplace();
    return std::apply([&](auto&... a) -> R { return fn(std::move(a)...); }, args);
}

/// Calls `fn` with the converted arguments and converts what it returns.
/// A result converter that takes a source object gets the argument the
/// signature names as the result's source (borrowed; the entry holds it).
template <class R, class Fn, class Args>
PyObject* call_and_convert(const Signature& sig, Fn&& fn, Args& args, PyObject* const* slots) {
    if constexpr (std::is_void_v<R>) {
        run_kernel<R>(sig, fn, args);
        Py_RETURN_NONE;
    } else {
        decltype(auto) result = run_kernel<R>(sig, fn, args);
        using Converted = ToPython<std::remove_cvref_t<R>>;
        // A result held by value may be moved into its object; one returned
        // by reference belongs to the instance and is only read.
        if constexpr (requires(PyObject* source) { Converted::convert(std::forward<R>(result), source); }) {
            const bool named = slots != nullptr && sig.result_source != kNoParam;
            return Converted::convert(std::forward<R>(result), named ? slots[sig.result_source] : nullptr);
        } else if constexpr (repeats_ints<std::remove_cvref_t<R>>) {
            IntCacheScope scope;
            return to_python(std::forward<R>(result));
        } else {
            return to_python(std::forward<R>(result));
        }
    }
}

/// Strong references to the bound arguments for the whole call: Python code
/// run by a conversion may drop the caller's own references to them.
template <std::size_t N>
struct HeldArguments {
    explicit HeldArguments(PyObject* const* slots) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            objects[i] = slots[i];
            Py_XINCREF(objects[i]);
        }
    }
    ~HeldArguments() {
        for (std::size_t i = 0; i < N; ++i) Py_XDECREF(objects[i]);
    }
    HeldArguments(const HeldArguments&) = delete;
    HeldArguments& operator=(const HeldArguments&) = delete;

    PyObject* objects[N > 0 ? N : 1] = {};
};

// ---------------------------------------------------------------- entries

/// Module function: fast call with keywords.
template <auto Kernel>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        using K = KernelTraits<decltype(Kernel)>;
        const Signature& sig = signature_of<Kernel>;
        PyObject* slots[K::arity + 1] = {};
        if (!bind_fastcall(sig, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
        HeldArguments<K::arity> held(slots);
        typename K::Args values{};
        convert_args(sig, slots, values, std::make_index_sequence<K::arity>{});
        return call_and_convert<typename K::Result>(sig, Kernel, values, slots);
    });
}

/// Method with arguments: fast call with keywords.
template <auto Method>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        using K = KernelTraits<decltype(Method)>;
        const Signature& sig = signature_of<Method>;
        PyObject* slots[K::arity + 1] = {};
        if (!bind_fastcall(sig, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
        HeldArguments<K::arity> held(slots);
        Access<typename K::Class, K::exclusive> access(self);
        typename K::Args values{};
        convert_args(sig, slots, values, std::make_index_sequence<K::arity>{});
        auto& state = access.state();
        return call_and_convert<typename K::Result>(
            sig, [&](auto&&... a) -> decltype(auto) { return (state.*Method)(std::forward<decltype(a)>(a)...); },
            values, slots);
    });
}

/// Method without arguments (METH_NOARGS).
template <auto Method>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
    return guarded([&]() -> PyObject* {
        using K = KernelTraits<decltype(Method)>;
        static_assert(K::arity == 0);
        Access<typename K::Class, K::exclusive> access(self);
        auto& state = access.state();
        std::tuple<> none;
        return call_and_convert<typename K::Result>(
            signature_of<Method>, [&]() -> decltype(auto) { return (state.*Method)(); }, none, nullptr);
    });
}

/// tp_new: binds and converts, builds the native state, then the instance.
template <auto Construct>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        using K = KernelTraits<decltype(Construct)>;
        using T = typename K::Result;
        const Signature& sig = signature_of<Construct>;
        PyObject* slots[K::arity + 1] = {};
        if (!bind_tuple_dict(sig, args, kwargs, slots)) return nullptr;
        typename K::Args values{};
        convert_args(sig, slots, values, std::make_index_sequence<K::arity>{});
        T state = std::apply([](auto&... a) { return Construct(a...); }, values);
        return make_instance<T>(type, std::move(state));
    });
}

}  // namespace orvela::binding
