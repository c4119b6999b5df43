// The buffer object type behind NativeArray results.

#include "binding/native_array.hpp"

namespace orvela::binding {
namespace detail {
namespace {

// Exposes memory owned by a C++ object to Python without copying it. new_array_object stores the
// ArrayStorage descriptor in a fresh object, which then has the duty to call free_owner. Each view
// filled in by array_getbuffer holds a strong reference to that object, so array_dealloc, and with
// it the release of the data, waits until the last view is gone. Shape, stride and format sit in
// the object because views point at them instead of carrying copies.
struct ArrayObject {
    PyObject_HEAD
    ArrayStorage storage;
    Py_ssize_t shape;
    Py_ssize_t stride;
    char format[2];
};

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    auto* array = reinterpret_cast<ArrayObject*>(self);
    const ArrayStorage& s = array->storage;
    view->buf = s.data;
    view->obj = Py_NewRef(self);
    // Length in bytes, not elements: 3 doubles give 3 * 8 = 24.
    view->len = s.length * s.itemsize;
    view->itemsize = s.itemsize;
    view->readonly = 0;
    view->ndim = 1;
    view->format = (flags & PyBUF_FORMAT) ? array->format : nullptr;
    view->shape = (flags & PyBUF_ND) ? &array->shape : nullptr;
    // PyBUF_STRIDES contains the PyBUF_ND bit, so the whole mask is compared; a plain non-zero
    // test would also hand strides to a request for the shape alone.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &array->stride : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void array_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    ArrayStorage& s = reinterpret_cast<ArrayObject*>(self)->storage;
    if (s.free_owner != nullptr) s.free_owner(s.owner);
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. It is dropped last, since tp_free
    // is still read from the type.
    Py_DECREF(type);
}

Py_ssize_t array_length(PyObject* self) noexcept { return reinterpret_cast<ArrayObject*>(self)->shape; }

constexpr const char* kArrayDoc =
    "A one-dimensional native array, read through the buffer protocol "
    "(numpy.asarray or memoryview wrap it without a copy).";

/// The array type of this shared object, created on first use and kept.
PyTypeObject* array_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kArrayDoc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&array_dealloc)},
        {Py_sq_length, reinterpret_cast<void*>(&array_length)},
        {Py_bf_getbuffer, reinterpret_cast<void*>(&array_getbuffer)},
        {0, nullptr},
    };
    // Immutable: one type serves every array result of the process, so a
    // deleted or replaced attribute (its __buffer__, say) would break them all.
    PyType_Spec type_spec{"orvela_engine.NativeArray", static_cast<int>(sizeof(ArrayObject)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                          slots};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    // On failure the static stays null, so the next array result tries again.
    if (type == nullptr) throw PythonError{};
    return type;
}

}  // namespace

PyObject* new_array_object(ArrayStorage storage) {
    // Frees the storage when array_type() or checked() throws, because no object owns it yet.
    struct Owner {
        ArrayStorage* s;
        ~Owner() {
            if (s != nullptr && s->free_owner != nullptr) s->free_owner(s->owner);
        }
    } guard{&storage};
    PyTypeObject* type = array_type();
    PyObject* obj = checked(type->tp_alloc(type, 0));
    auto* array = reinterpret_cast<ArrayObject*>(obj);
    array->storage = storage;
    array->shape = storage.length;
    array->stride = storage.itemsize;
    array->format[0] = storage.format;
    array->format[1] = '\0';
    // The object owns the storage from here; leaving the guard armed would free the data under it.
    guard.s = nullptr;
    return obj;
}

}  // namespace detail
}  // namespace orvela::binding
