// orvela_engine._state: checkpoint records of the core's six classes.
//
// export_state reads an instance under shared access, so no update can be
// half done while it is read; import_state builds a new instance from a
// record. The classes are the core module's own, adopted at import. A record
// that cannot be read raises ValueError with the decoder's message; the
// package turns it into CheckpointError.

#include "binding/registry.hpp"
#include "lib/converters/state_record.hpp"
#include "lib/core_classes.hpp"

namespace {

using namespace orvela;
using namespace orvela::binding;

/// The record of `instance`, built when the result is converted (the shared
/// access is held until then).
StateRecord export_state(const AnyCoreInstance& instance) { return {instance.get()}; }

/// A new instance from the record in `data`.
RestoredInstance import_state(const RecordBytes& data) {
    try {
        return {checkpoint::decode_any(data.bytes())};
    } catch (const checkpoint::CheckpointFormatError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        throw PythonError{};
    }
}

std::deque<CallableRow>& functions() {
    static std::deque<CallableRow> rows{
        function<&export_state>("export_state", {"instance"}),
        function<&import_state>("import_state", {"data"}),
    };
    return rows;
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_state",  // m_name
    "",        // m_doc
    0,         // m_size
    nullptr,   // m_methods: functions are added one by one
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__state() {
    return import_module(&definition, {.functions = &functions, .class_module = kCoreModule,
                                       .adopted = &core_classes});
}
