// orvela_engine._state: the state of the core's six classes as checkpoint
// records and as named arrays.
//
// export_state and export_arrays read an instance under shared access, so
// no update can be half done while it is read; import_state builds a new
// instance from a record, import_arrays from named arrays. The classes are
// the core module's own, adopted at import. A record or arrays that cannot
// be read raise ValueError with the decoder's message; the package turns a
// record's into CheckpointError.

#include <algorithm>

#include "binding/registry.hpp"
#include "lib/converters/state_arrays.hpp"
#include "lib/converters/state_record.hpp"
#include "lib/core_classes.hpp"

namespace {

using namespace orvela;
using namespace orvela::binding;

/// Raises ValueError with the message of `e`.
[[noreturn]] void value_error(const KernelError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    throw PythonError{};
}

/// The record of `instance`, built when the result is converted (the shared
/// access is held until then).
StateRecord export_state(const AnyCoreInstance& instance) { return {instance.get()}; }

/// A new instance from the record in `data`.
RestoredInstance import_state(const RecordBytes& data) {
    try {
        return {checkpoint::decode_any(data.bytes())};
    } catch (const checkpoint::CheckpointFormatError& e) {
        value_error(e);
    }
}

/// The most memory loading `data` can take (0 when it is no record of a
/// known class: loading it fails at once).
Index memory_bound(const RecordBytes& data) {
    const std::span<const std::byte> bytes = data.bytes();
    if (bytes.size() < checkpoint::kHeaderSize ||
        !std::equal(checkpoint::kMagic.begin(), checkpoint::kMagic.end(), bytes.begin())) {
        return 0;
    }
    const auto tag = checkpoint::load_le<std::uint16_t>(bytes.data() + 10);
    if (tag < 1 || tag > 6) return 0;
    return checkpoint::decode_memory_bound(static_cast<checkpoint::ClassTag>(tag), bytes.size());
}

/// The named arrays of `instance`'s state, in canonical form.
checkpoint::NamedArrays export_arrays(const AnyCoreInstance& instance) {
    return instance.visit([](const auto& state) { return checkpoint::export_arrays(state); });
}

/// A new instance of the class with record tag `class_tag` from named arrays.
RestoredInstance import_arrays(Index class_tag, const StateArraysArg& arrays) {
    if (class_tag < 1 || class_tag > 6) {
        PyErr_Format(PyExc_ValueError, "unknown class tag %llu", static_cast<unsigned long long>(class_tag));
        throw PythonError{};
    }
    try {
        return {checkpoint::import_arrays(static_cast<checkpoint::ClassTag>(class_tag), arrays.arrays())};
    } catch (const checkpoint::StateArraysError& e) {
        value_error(e);
    }
}

/// The identifiers of a memory's entries, in insertion order.
ArrayBuffer<Index> memory_ids(const sdr::ScalableSDRMemory& memory) {
    return checkpoint::StateCodec<sdr::ScalableSDRMemory>::identifiers(memory);
}

std::deque<CallableRow>& functions() {
    static std::deque<CallableRow> rows{
        function<&export_state>("export_state", {"instance"}),
        function<&import_state>("import_state", {"data"}),
        function<&memory_bound>("memory_bound", {"data"}),
        function<&export_arrays>("export_arrays", {"instance"}),
        function<&import_arrays>("import_arrays", {"class_tag", "arrays"}),
        function<&memory_ids>("memory_ids", {"memory"}),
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
