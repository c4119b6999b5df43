// Instances of the module's classes: native state beside the object header,
// and the per-instance access counter with its guard.
//
// The counter is 0 when free, -1 when held exclusively and n > 0 when held by
// n shared accesses. It is only touched under the interpreter lock, so it
// needs no atomics; it refuses the conflicting call when Python code run
// during a call (an argument's __index__, say) calls back into the instance.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "binding/errors.hpp"
#include "binding/python.hpp"

namespace orvela::binding {

template <class T>
struct Instance {
    PyObject_HEAD
    T state;
    Py_ssize_t access;
};

/// The process-wide type object of class T, filled when the type is created.
template <class T>
struct ClassSlot {
    static inline PyTypeObject* type = nullptr;
    static inline const char* name = "";
};

/// Shared (Exclusive = false) or exclusive access to an instance's state,
/// given up when the guard is destroyed, whatever the exit path.
template <class T, bool Exclusive>
class Access {
public:
    /// Checks the type of `self`, then takes the access; throws PythonError.
    explicit Access(PyObject* self) {
        PyTypeObject* type = ClassSlot<T>::type;
        if (type == nullptr) {
            // Only reachable if the import that creates every type failed.
            const std::string message = std::string("failed to create type object for ") +
                                        ClassSlot<T>::name;
            set_internal_error(message.c_str());
            throw PythonError{};
        }
        if (!PyObject_TypeCheck(self, type)) {
            conversion_error(self, ClassSlot<T>::name);
            throw PythonError{};
        }
        self_ = reinterpret_cast<Instance<T>*>(self);
        if constexpr (Exclusive) {
            if (self_->access != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                throw PythonError{};
            }
            self_->access = -1;
        } else {
            if (self_->access == -1) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                throw PythonError{};
            }
            ++self_->access;
        }
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access() {
        if constexpr (Exclusive) {
            self_->access = 0;
        } else {
            --self_->access;
        }
    }

    using State = std::conditional_t<Exclusive, T, const T>;
    State& state() const noexcept { return self_->state; }

private:
    Instance<T>* self_;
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
    return obj;
}

/// tp_dealloc: releases the native state, then the object.
template <class T>
void dealloc_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    try {
        reinterpret_cast<Instance<T>*>(self)->state.~T();
    } catch (...) {
        set_internal_error("native state could not be released");
        PyErr_WriteUnraisable(self);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace orvela::binding
