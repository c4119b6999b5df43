/*
 * Picks one of six kernel classes at run time from a class tag and builds its instance. A binary
 * record passes check_record and then goes to read_body of the tagged class. Named arrays pass
 * through ArrayInput, whose constructor compares the whole set with the class's layout before
 * from_arrays runs, so a codec can look up its fields without testing for them. The check_ helpers
 * cover what a layout cannot express: how the contents and lengths of arrays relate.
 */
#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

// Calls read_body rather than decode, because decode would run check_record, and so the checksum
// over the whole record, a second time.
AnyState decode_any(std::span<const std::byte> record) {
    switch (check_record(record).tag) {
        case ClassTag::SpikeEngine: return read_body<spiking::SpikeEngine>(record);
        case ClassTag::SpikeWTARouter: return read_body<routing::SpikeWTARouter>(record);
        case ClassTag::LIFNetwork: return read_body<spiking::LIFNetwork>(record);
        case ClassTag::CausalSynapses: return read_body<synapses::CausalSynapses>(record);
        case ClassTag::ScalableSDRMemory: return read_body<sdr::ScalableSDRMemory>(record);
        case ClassTag::RewardModulatedSTDP: return read_body<synapses::RewardModulatedSTDP>(record);
    }
    throw CheckpointFormatError("unknown class tag");  // check_record accepts only the six
}

}  // namespace orvela::checkpoint

namespace orvela::checkpoint {
namespace {

std::string type_name(ElementType t) {
    // Element sizes are in bytes: kind 'f' with size 4 gives "float32".
    const std::string bits = std::to_string(8 * t.size);
    switch (t.kind) {
        case 'u': return "uint" + bits;
        case 'i': return "int" + bits;
        case 'f': return "float" + bits;
        case 'b': return "bool";
        default: return "an unsupported type";
    }
}

}  // namespace

// Once this returns, each layout field is present exactly once with the expected dtype and
// dimension. Lengths of 1-d arrays are not compared here.
ArrayInput::ArrayInput(std::span<const ArrayView> arrays, ClassTag tag, std::span<const Field> layout)
    : arrays_(arrays) {
    // The class first, so a state of another class is named as such.
    const ArrayView* cls = nullptr;
    for (const ArrayView& v : arrays) {
        if (v.name == kClassKey) cls = &v;
    }
    if (cls == nullptr) throw StateArraysError(kClassKey, "missing: not a state of any class");
    // Must come before the memcpy below, which reads two bytes whatever the array holds.
    if (cls->ndim != 0 || cls->type.kind != 'u' || cls->type.size != 2 || cls->length != 1) {
        throw StateArraysError(kClassKey, "must be a 0-d uint16 array");
    }
    std::uint16_t given;
    std::memcpy(&given, cls->data, sizeof given);
    if (given != static_cast<std::uint16_t>(tag)) {
        // The tags run from 1 to 6 without a gap, so two bounds are enough; a new tag at either
        // end must move them. A value of 7 is reported as unknown, while 3 given for a SpikeEngine
        // is reported as a LIFNetwork.
        if (given < static_cast<std::uint16_t>(ClassTag::SpikeEngine) ||
            given > static_cast<std::uint16_t>(ClassTag::RewardModulatedSTDP)) {
            throw StateArraysError(kClassKey, "unknown class tag " + std::to_string(given));
        }
        throw StateArraysError(kClassKey, std::string("the state is of a ") +
                                              class_name(static_cast<ClassTag>(given)) + ", not a " +
                                              class_name(tag));
    }
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const ArrayView& v = arrays[i];
        // Compares with earlier names only, so the second occurrence is the one reported. It runs
        // before the class key is skipped, so a repeated class key is refused too.
        for (std::size_t j = 0; j < i; ++j) {
            if (arrays[j].name == v.name) throw StateArraysError(v.name, "given twice");
        }
        const Field* f = nullptr;
        for (const Field& candidate : layout) {
            if (v.name == candidate.name) f = &candidate;
        }
        // The class key was checked above and need not appear in the layout, so it must leave
        // before the unknown-key test.
        if (v.name == kClassKey) continue;
        if (f == nullptr) {
            throw StateArraysError(v.name, std::string("is not a key of a ") + class_name(tag) + " state");
        }
        if (v.type.kind != f->kind || v.type.size != f->size) {
            throw StateArraysError(v.name, "dtype " + type_name(v.type) + ", expected " +
                                               type_name({f->kind, f->size}));
        }
        if (f->scalar && (v.ndim != 0 || v.length != 1)) {
            throw StateArraysError(v.name, "expected a 0-d array, got " + std::to_string(v.ndim) + "-d");
        }
        if (!f->scalar && v.ndim != 1) {
            throw StateArraysError(v.name, "expected a 1-d array, got " + std::to_string(v.ndim) + "-d");
        }
    }
    // The loop above starts from the given arrays and cannot notice an absent one; this one starts
    // from the layout.
    for (const Field& f : layout) {
        bool present = false;
        for (const ArrayView& v : arrays) present = present || v.name == f.name;
        if (!present) throw StateArraysError(f.name, std::string("missing from the ") + class_name(tag) + " state");
    }
}

// A miss throws KernelError, not StateArraysError: it means a codec asked for a name outside its
// layout, not that the caller's arrays are wrong.
const ArrayView& ArrayInput::find(const char* name) const {
    for (const ArrayView& v : arrays_) {
        if (v.name == name) return v;
    }
    throw KernelError(std::string("no array ") + name);  // the constructor checked every key
}

// Starts an export with the class key, without which ArrayInput refuses the arrays on the way
// back.
NamedArrays start_arrays(ClassTag tag) {
    NamedArrays out;
    out.push_back(scalar_array<std::uint16_t>(kClassKey, static_cast<std::uint16_t>(tag)));
    return out;
}

// Row i covers the entries from indptr[i] up to, not including, indptr[i + 1]. With 5 entries, {0,
// 2, 2, 5} describes three rows of 2, 0 and 3; a table without rows is {0} with 0 entries.
void check_indptr(std::span<const std::uint64_t> indptr, std::size_t entries, const char* name,
                  const char* entries_name) {
    if (indptr.empty()) throw StateArraysError(name, "holds no offset (a table of n rows has n + 1)");
    if (indptr[0] != 0) throw StateArraysError(name, "starts at " + std::to_string(indptr[0]) + ", not 0");
    for (std::size_t i = 1; i < indptr.size(); ++i) {
        // Equal neighbours pass, as they mark an empty row.
        if (indptr[i] < indptr[i - 1]) {
            throw StateArraysError(name, "decreases at position " + std::to_string(i));
        }
    }
    // The offsets never decrease, so the last is the largest, and this one comparison keeps every
    // row within the entries.
    if (indptr.back() != entries) {
        throw StateArraysError(name, "ends at " + std::to_string(indptr.back()) + ", but " + entries_name +
                                         " holds " + std::to_string(entries) + " entries");
    }
}

// The error is filed under b_name, so the order of the arguments decides which array is blamed.
void check_same_length(std::size_t a, const char* a_name, std::size_t b, const char* b_name) {
    if (a != b) {
        throw StateArraysError(b_name, "holds " + std::to_string(b) + " entries, " + a_name + " holds " +
                                           std::to_string(a));
    }
}

namespace {

// Only from_arrays sits inside the try, since ArrayInput already throws StateArraysError itself.
// The translation keeps the field name, so both kinds of failure reach the caller in one form.
template <class T>
AnyState import_as(std::span<const ArrayView> arrays) {
    const ArrayInput in(arrays, class_tag_of<T>, StateCodec<T>::layout());
    try {
        return StateCodec<T>::from_arrays(in);
    } catch (const StateRuleError& e) {
        throw StateArraysError(e.field, e.what);
    }
}

}  // namespace

// The tag is the class the caller expects; arrays of another class are refused, not converted.
AnyState import_arrays(ClassTag tag, std::span<const ArrayView> arrays) {
    switch (tag) {
        case ClassTag::SpikeEngine: return import_as<spiking::SpikeEngine>(arrays);
        case ClassTag::SpikeWTARouter: return import_as<routing::SpikeWTARouter>(arrays);
        case ClassTag::LIFNetwork: return import_as<spiking::LIFNetwork>(arrays);
        case ClassTag::CausalSynapses: return import_as<synapses::CausalSynapses>(arrays);
        case ClassTag::ScalableSDRMemory: return import_as<sdr::ScalableSDRMemory>(arrays);
        case ClassTag::RewardModulatedSTDP: return import_as<synapses::RewardModulatedSTDP>(arrays);
    }
    // Reached only by a value cast to ClassTag from outside the six; the arrays are not looked at.
    throw KernelError("unknown class tag");
}

}  // namespace orvela::checkpoint
