// Result converter for encoded token batches.
//
// Each distinct token's SDR becomes one list of ints; every occurrence of the
// token gets its own new list holding those same (immutable) int objects, so
// a repeated token costs one list copy instead of fresh ints.
#pragma once

#include "binding/to_python.hpp"
#include "sdr/token_batch.hpp"

namespace orvela::binding {

template <>
struct ToPython<sdr::EncodedBatch> {
    static PyObject* convert(const sdr::EncodedBatch& batch) {
        Ref distinct(checked(PyList_New(static_cast<Py_ssize_t>(batch.sdrs.size()))));
        for (std::size_t i = 0; i < batch.sdrs.size(); ++i) {
            PyList_SET_ITEM(distinct.get(), static_cast<Py_ssize_t>(i), to_python(batch.sdrs[i]));
        }
        Ref outer(checked(PyList_New(static_cast<Py_ssize_t>(batch.rows.size()))));
        for (std::size_t r = 0; r < batch.rows.size(); ++r) {
            const auto& row = batch.rows[r];
            PyObject* entry = checked(PyList_New(static_cast<Py_ssize_t>(row.size())));
            PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(r), entry);
            for (std::size_t t = 0; t < row.size(); ++t) {
                PyObject* sdr = PyList_GET_ITEM(distinct.get(), static_cast<Py_ssize_t>(row[t]));
                PyObject* copy = checked(PyList_GetSlice(sdr, 0, PyList_GET_SIZE(sdr)));
                PyList_SET_ITEM(entry, static_cast<Py_ssize_t>(t), copy);
            }
        }
        return outer.release();
    }
};

template <>
inline constexpr bool repeats_ints<sdr::EncodedBatch> = true;

}  // namespace orvela::binding
