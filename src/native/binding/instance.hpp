// Instances of the module's classes: native state beside the object header,
// and the per-instance access counter with its guard.
//
// The counter is 0 when free, -1 when held exclusively and n > 0 when held by
// n shared accesses. It is only touched under the interpreter lock, so it
// needs no atomics; it refuses the conflicting call when Python code run
// during a call (an argument's __index__, say) calls back into the instance.
#pragma once

#include <cstdio>
#include <new>
#include <type_traits>
#include <utility>

#include "binding/errors.hpp"
#include "binding/python.hpp"

namespace orvela::binding {

template <class T>
struct Instance {
    PyObject_HEAD
    T state;
    Py_ssize_t access;
    /// Set once `state` is built. The allocator zeroes the memory, so an
    /// instance made without the class's constructor (a replaced __new__)
    /// reads false and is never touched.
    bool constructed;
};

/// The type object of class T in this shared object: created by the module
/// that defines the class, adopted by any other module that takes its
/// instances.
template <class T>
struct ClassSlot {
    static inline PyTypeObject* type = nullptr;
    static inline const char* name = "";
};

/// Shared (Exclusive = false) or exclusive access to an instance's state,
/// together with a strong reference to the instance, both held until the
/// guard is destroyed. Empty until acquire() succeeds.
template <class T, bool Exclusive>
class Borrow {
public:
    using State = std::conditional_t<Exclusive, T, const T>;

    Borrow() noexcept = default;
    Borrow(Borrow&& other) noexcept : self_(std::exchange(other.self_, nullptr)) {}
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() { release(); }

    /// Checks that `obj` is a constructed instance of T, then takes the
    /// access; false with the exception set when it cannot.
    bool acquire(PyObject* obj) noexcept {
        PyTypeObject* type = ClassSlot<T>::type;
        if (type == nullptr) {
            // Only reachable if the import that creates or adopts the type failed.
            char message[160];
            std::snprintf(message, sizeof message, "failed to create type object for %s", ClassSlot<T>::name);
            set_internal_error(message);
            return false;
        }
        if (!PyObject_TypeCheck(obj, type)) return conversion_error(obj, ClassSlot<T>::name);
        auto* inst = reinterpret_cast<Instance<T>*>(obj);
        if (!inst->constructed) {
            PyErr_Format(PyExc_TypeError, "%s object is not initialized", ClassSlot<T>::name);
            return false;
        }
        if constexpr (Exclusive) {
            if (inst->access != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                return false;
            }
            inst->access = -1;
        } else {
            if (inst->access == -1) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return false;
            }
            ++inst->access;
        }
        self_ = reinterpret_cast<Instance<T>*>(Py_NewRef(obj));
        return true;
    }

    State& state() const noexcept { return self_->state; }

private:
    void release() noexcept {
        if (self_ == nullptr) return;
        if constexpr (Exclusive) {
            self_->access = 0;
        } else {
            --self_->access;
        }
        Py_DECREF(reinterpret_cast<PyObject*>(std::exchange(self_, nullptr)));
    }

    Instance<T>* self_ = nullptr;
};

/// The access of a method to its own instance: a Borrow that throws.
template <class T, bool Exclusive>
class Access : public Borrow<T, Exclusive> {
public:
    /// Checks `self`, then takes the access; throws PythonError.
    explicit Access(PyObject* self) {
        if (!this->acquire(self)) throw PythonError{};
    }
};

/// Moves `state` into a new instance of `type` (or a subtype).
template <class T>
PyObject* make_instance(PyTypeObject* type, T&& state) {
    allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
        return nullptr;  // `state` is released by the caller's frame
    }
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    new (&inst->state) T(std::move(state));
    inst->access = 0;
    inst->constructed = true;
    return obj;
}

/// tp_dealloc: releases the native state (if it was ever built), then the object.
template <class T>
void dealloc_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    try {
        if (inst->constructed) inst->state.~T();
    } catch (...) {
        set_internal_error("native state could not be released");
        PyErr_WriteUnraisable(self);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace orvela::binding
