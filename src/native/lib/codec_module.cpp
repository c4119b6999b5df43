// orvela_engine._codec: the text model as a compressor's coder.
//
// Encoder codes bytes with the model driving a binary arithmetic coder;
// Decoder gives them back from the coded bytes. Both run their loops without
// the interpreter lock, holding their instance's exclusive access, so a
// second thread calling the same instance meanwhile is refused by the
// access guard. trace and cost serve the tests and the benchmarks.

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "binding/native_array.hpp"
#include "binding/registry.hpp"
#include "lib/converters/byte_buffers.hpp"
#include "model/text_codec.hpp"

namespace {

using namespace orvela;
using namespace orvela::binding;

/// Raises ValueError with `message`.
[[noreturn]] void value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw PythonError{};
}

class Encoder {
public:
    Encoder(ModelLevel level, MemoryBudget memory) : coder_(*level.config, memory.bytes) {}

    CodedBytes encode(const ByteView& data) {
        if (coder_.finished()) value_error("the encoder is finished");
        CodedBytes out;
        {
            const ReleasedLock unlocked;
            out.data = coder_.encode(data.bytes());
        }
        return out;
    }

    CodedBytes finish() {
        if (coder_.finished()) value_error("the encoder is finished");
        return {coder_.finish()};
    }

    double bits() const noexcept { return coder_.bits(); }

private:
    model::TextEncoder coder_;
};

class Decoder {
public:
    Decoder(ModelLevel level, MemoryBudget memory, const ByteView& payload)
        : coder_(*level.config, memory.bytes,
                 std::vector<std::uint8_t>(payload.bytes().begin(), payload.bytes().end())) {}

    CodedBytes decode(Count n) {
        CodedBytes out;
        const ReleasedLock unlocked;
        out.data = coder_.decode(n.value);
        return out;
    }

private:
    model::TextDecoder coder_;
};

Index model_bytes(ModelLevel level, MemoryBudget memory) {
    return model::layout_for(*level.config, memory.bytes).total_bytes();
}

/// A budget for an input of `size` bytes: `memory`, or less for a small input.
Index memory_for(Index size, MemoryBudget memory) { return model::memory_for(size, memory.bytes); }

/// The probability of every bit and the state after, of the model reading `data`.
std::tuple<NativeArray<std::uint16_t>, CodedBytes> trace(const ByteView& data, ModelLevel level,
                                                         MemoryBudget memory) {
    model::Trace t = model::trace(data.bytes(), *level.config, memory.bytes);
    return {NativeArray<std::uint16_t>{std::move(t.probabilities)}, CodedBytes{std::move(t.state)}};
}

/// The prequential cost in bits of `data` with the components in `without` off.
double cost(const ByteView& data, ModelLevel level, MemoryBudget memory, Index without) {
    return model::cost_without(data.bytes(), *level.config, memory.bytes, static_cast<std::uint32_t>(without));
}

/// (name, bit) of every component of `level` that cost() can switch off.
std::vector<std::pair<std::string, Index>> components(ModelLevel level) {
    std::vector<std::pair<std::string, Index>> out;
    for (const auto& [name, bit] : model::components(*level.config)) out.emplace_back(name, bit);
    return out;
}

}  // namespace

namespace orvela::binding {
template <>
struct ToPython<double> {
    static PyObject* convert(double v) { return checked(PyFloat_FromDouble(v)); }
};
template <>
struct ToPython<std::string> {
    static PyObject* convert(const std::string& v) {
        return checked(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
    }
};
}  // namespace orvela::binding

namespace {

std::deque<CallableRow>& functions() {
    static std::deque<CallableRow> rows{
        function<&model_bytes>("model_bytes", {"level", "memory"}),
        function<&memory_for>("memory_for", {"size", "memory"}),
        function<&trace>("trace", {"data", "level", "memory"}, {.release_lock = true}),
        function<&cost>("cost", {"data", "level", "memory", "without"}, {.release_lock = true}),
        function<&components>("components", {"level"}),
    };
    return rows;
}

std::deque<ClassRow>& classes() {
    static std::deque<ClassRow> rows{
        class_<Encoder, ModelLevel, MemoryBudget>("Encoder", {"level", "memory"})
            .method<&Encoder::encode>("encode", {"data"})
            .method<&Encoder::finish>("finish"),
        class_<Decoder, ModelLevel, MemoryBudget, const ByteView&>("Decoder", {"level", "memory", "payload"})
            .method<&Decoder::decode>("decode", {"n"}),
    };
    return rows;
}

/// Encoder.bits, read under shared access.
PyObject* get_bits(PyObject* self, void*) noexcept {
    return guarded([&]() -> PyObject* {
        const Access<Encoder, false> access(self);
        return PyFloat_FromDouble(access.state().bits());
    });
}

PyGetSetDef encoder_getset[] = {
    {"bits", &get_bits, nullptr, "The prequential cost so far: the sum of -log2 p over every coded bit.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// Adds the module's constants and Encoder.bits.
bool finish_module(PyObject* module) {
    std::vector<std::uint64_t> levels;
    for (const auto& c : model::levels()) levels.push_back(static_cast<std::uint64_t>(c.level));
    Ref level_tuple(PyTuple_New(static_cast<Py_ssize_t>(levels.size())));
    if (!level_tuple) return false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        PyObject* v = PyLong_FromUnsignedLongLong(levels[i]);
        if (v == nullptr) return false;
        PyTuple_SET_ITEM(level_tuple.get(), static_cast<Py_ssize_t>(i), v);
    }
    if (PyModule_AddIntConstant(module, "MODEL_VERSION", model::kModelVersion) < 0) return false;
    if (PyModule_AddObjectRef(module, "LEVELS", level_tuple.get()) < 0) return false;
    if (PyModule_AddIntConstant(module, "DEFAULT_LEVEL", static_cast<long>(levels.front())) < 0) return false;
    Ref memory(PyLong_FromUnsignedLongLong(model::kDefaultMemory));
    Ref min_memory(PyLong_FromUnsignedLongLong(model::kMinMemory));
    if (!memory || !min_memory) return false;
    if (PyModule_AddObjectRef(module, "DEFAULT_MEMORY", memory.get()) < 0) return false;
    if (PyModule_AddObjectRef(module, "MIN_MEMORY", min_memory.get()) < 0) return false;
    PyTypeObject* type = ClassSlot<Encoder>::type;
    Ref descriptor(PyDescr_NewGetSet(type, &encoder_getset[0]));
    if (!descriptor) return false;
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "bits", descriptor.get()) < 0) return false;
    return true;
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_codec",  // m_name
    "",        // m_doc
    0,         // m_size
    nullptr,   // m_methods: functions are added one by one
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__codec() {
    PyObject* module = import_module(&definition, {.functions = &functions, .classes = &classes});
    if (module == nullptr) return nullptr;
    if (!finish_module(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
