// Parameter kinds for instances of the module's classes passed as arguments.
//
// `Shared<T>` and `Exclusive<T>` check the argument's type the way a method
// checks its own instance (same TypeError, prefixed with the argument's
// name), hold a strong reference to it and its shared or exclusive access
// until the call has built its result, and refuse a conflicting access with
// the usual RuntimeError. A kernel may also name `const T&` or `T&` for a
// class marked with kBoundClass<T>: the entry then converts through
// Shared<T> or Exclusive<T> and hands the kernel the state itself.
// `SharedAny<T...>` accepts an instance of any of the listed classes, with
// shared access, and gives a std::variant of pointers to their states.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "binding/errors.hpp"
#include "binding/from_python.hpp"
#include "binding/instance.hpp"

namespace orvela::binding {

/// True for the classes whose instances kernels may take as `const T&` /
/// `T&`; set by the registration table that lists the classes.
template <class T>
inline constexpr bool kBoundClass = false;

template <class T>
class Shared {
public:
    const T& get() const noexcept { return borrow_.state(); }
    operator const T&() const noexcept { return get(); }  // NOLINT: kernels take the state

private:
    friend struct FromPython<Shared<T>>;
    Borrow<T, false> borrow_;
};

template <class T>
class Exclusive {
public:
    T& get() const noexcept { return borrow_.state(); }
    operator T&() const noexcept { return get(); }  // NOLINT: kernels take the state

private:
    friend struct FromPython<Exclusive<T>>;
    Borrow<T, true> borrow_;
};

template <class T>
struct FromPython<Shared<T>> {
    static bool convert(PyObject* obj, Shared<T>& out) noexcept { return out.borrow_.acquire(obj); }
};

template <class T>
struct FromPython<Exclusive<T>> {
    static bool convert(PyObject* obj, Exclusive<T>& out) noexcept { return out.borrow_.acquire(obj); }
};

/// An instance of any of the classes T..., with shared access.
template <class... T>
class SharedAny {
public:
    using Variant = std::variant<const T*...>;

    /// The state of the instance, as a pointer of its class's alternative.
    Variant get() const noexcept { return state_; }

    /// Calls `f` with `const X&` for the instance's class X.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto* state) -> decltype(auto) { return f(*state); }, state_);
    }

private:
    friend struct FromPython<SharedAny<T...>>;
    std::tuple<Borrow<T, false>...> borrows_;
    Variant state_;
};

template <class... T>
struct FromPython<SharedAny<T...>> {
    static bool convert(PyObject* obj, SharedAny<T...>& out) noexcept {
        bool matched = false;
        bool ok = false;
        (try_one<T>(obj, out, matched, ok), ...);
        if (matched) return ok;
        try {
            std::string names;
            ((names += (names.empty() ? "" : " | "), names += ClassSlot<T>::name), ...);
            return conversion_error(obj, names.c_str());
        } catch (...) {
            PyErr_NoMemory();
            return false;
        }
    }

private:
    template <class X>
    static void try_one(PyObject* obj, SharedAny<T...>& out, bool& matched, bool& ok) noexcept {
        if (matched || ClassSlot<X>::type == nullptr || !PyObject_TypeCheck(obj, ClassSlot<X>::type)) return;
        matched = true;
        auto& borrow = std::get<Borrow<X, false>>(out.borrows_);
        ok = borrow.acquire(obj);
        if (ok) out.state_ = &borrow.state();
    }
};

/// The parameter kind through which an entry converts a kernel parameter
/// declared as `A`: the holder of a bound class's instance for a reference to
/// one, the plain value type otherwise.
template <class A, class T = std::remove_cvref_t<A>>
struct ParamKind {
    using type = T;
};
template <class A, class T>
    requires(std::is_lvalue_reference_v<A> && kBoundClass<T>)
struct ParamKind<A, T> {
    using type = std::conditional_t<std::is_const_v<std::remove_reference_t<A>>, Shared<T>, Exclusive<T>>;
};

}  // namespace orvela::binding
