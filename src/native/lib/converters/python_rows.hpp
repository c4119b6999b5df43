// Weight rows read in place from a Python list, and the module function that
// propagates spikes through them.
//
// PythonRows is the row source of ThresholdPropagation for weights that stay
// in Python: only the rows of active sources are visited, straight from the
// list's storage, and nothing is copied. A row is a dict (target -> weight),
// a list of (target, weight, ...) tuples, or a dense list of weights; any
// other object has no synapses. Entries that do not convert are skipped with
// their error cleared. Converting an entry can run Python code (__index__,
// __float__) that mutates the list or the row, so every object being read is
// held by a strong reference, lengths are re-read, and a dict changed during
// its walk ends the call with the internal-error exception.
#pragma once

#include "binding/from_python.hpp"
#include "binding/errors.hpp"
#include "binding/python.hpp"
#include "common/kernel_error.hpp"
#include "common/types.hpp"
#include "spiking/sparse_propagate.hpp"

namespace orvela::binding {

class PythonRows {
public:
    /// `list` must be a list (or subclass) and outlive this object.
    explicit PythonRows(PyObject* list) noexcept : list_(list) {}

    /// Current number of rows (the list may shrink or grow meanwhile).
    std::size_t size() const noexcept { return static_cast<std::size_t>(PyList_GET_SIZE(list_)); }

    /// Calls sink(target, weight) for each readable entry of row `s`, in row order.
    template <class Sink>
    void feed(std::size_t s, Sink& sink) {
        // Storage read, not __getitem__; the row may leave the list while it is read.
        Ref row = Ref::borrow(PyList_GET_ITEM(list_, static_cast<Py_ssize_t>(s)));
        PyObject* r = row.get();
        if (PyDict_Check(r)) {
            feed_mapping(r, sink);
        } else if (PyList_Check(r) && PyList_GET_SIZE(r) > 0) {
            if (PyTuple_Check(PyList_GET_ITEM(r, 0))) {
                feed_pairs(r, sink);
            } else {
                feed_dense(r, sink);
            }
        }
    }

private:
    /// Converts `obj` into `out`; a failure is cleared and reported as false.
    template <class T>
    static bool try_convert(PyObject* obj, T& out) noexcept {
        if (FromPython<T>::convert(obj, out)) return true;
        PyErr_Clear();
        return false;
    }

    /// dict row in storage order, with the interpreter's mutation checks.
    template <class Sink>
    static void feed_mapping(PyObject* dict, Sink& sink) {
        const Py_ssize_t start_size = PyDict_GET_SIZE(dict);
        Py_ssize_t pos = 0;
        Py_ssize_t seen = 0;
        PyObject *key = nullptr, *value = nullptr;
        for (;;) {
            if (PyDict_GET_SIZE(dict) != start_size) {
                throw KernelError("dictionary changed size during iteration");
            }
            if (!PyDict_Next(dict, &pos, &key, &value)) break;
            if (seen == start_size) throw KernelError("dictionary keys changed during iteration");
            ++seen;
            Ref k = Ref::borrow(key);
            Ref v = Ref::borrow(value);
            Index target = 0;
            float weight = 0.0f;
            const bool key_ok = try_convert(k.get(), target);
            const bool value_ok = try_convert(v.get(), weight);  // even when the key failed
            if (key_ok && value_ok) sink(target, weight);
        }
    }

    /// List of tuples: item 0 the target, item 1 the weight, the rest ignored.
    template <class Sink>
    static void feed_pairs(PyObject* row, Sink& sink) {
        const Py_ssize_t start_size = PyList_GET_SIZE(row);
        for (Py_ssize_t j = 0; j < start_size && j < PyList_GET_SIZE(row); ++j) {
            PyObject* item = PyList_GET_ITEM(row, j);
            if (!PyTuple_Check(item)) continue;
            Ref pair = Ref::borrow(item);
            if (PyTuple_GET_SIZE(item) < 2) continue;  // a missing item: skipped
            Index target = 0;
            float weight = 0.0f;
            const bool key_ok = try_convert(PyTuple_GET_ITEM(item, 0), target);
            const bool value_ok = try_convert(PyTuple_GET_ITEM(item, 1), weight);
            if (key_ok && value_ok) sink(target, weight);
        }
    }

    /// Dense list: the item at position j is the weight to target j.
    template <class Sink>
    static void feed_dense(PyObject* row, Sink& sink) {
        const Py_ssize_t start_size = PyList_GET_SIZE(row);
        for (Py_ssize_t j = 0; j < start_size && j < PyList_GET_SIZE(row); ++j) {
            Ref item = Ref::borrow(PyList_GET_ITEM(row, j));
            float weight = 0.0f;
            if (try_convert(item.get(), weight)) sink(static_cast<Index>(j), weight);
        }
    }

    PyObject* list_;
};

/// sparse_propagate_threshold(active_spikes, weights, out_size, threshold):
/// the targets, ascending, whose summed input from the active rows of
/// `weights` reaches `threshold`.
inline IndexList sparse_propagate_threshold(const IndexList& active_spikes, PyObject* weights,
                                            Index out_size, float threshold) {
    // The vector comes first: a size that cannot be had is reported before
    // the type of `weights`.
    spiking::ThresholdPropagation potentials(out_size);
    if (!PyList_Check(weights)) {
        PyErr_SetString(PyExc_TypeError, "weights must be a list");
        throw PythonError{};
    }
    PythonRows rows(weights);
    potentials.accumulate(active_spikes, rows);
    return potentials.collect(threshold);
}

}  // namespace orvela::binding
