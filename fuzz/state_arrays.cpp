// Fuzz target: building an instance from named state arrays (the native
// half of orvela_engine.arrays.from_state_dict), for every class.
//
// The first byte picks a mode:
// - raw: a class is picked and every array of its layout (sometimes one
//   more, one fewer, or one of another type or shape) is filled from the
//   input;
// - mutated: a small state is built by a few kernel calls and exported,
//   then values are overwritten, arrays cut or lengthened, renamed,
//   dropped or retyped.
// Import may only throw StateArraysError (its message naming an array).
// Whatever builds must export to arrays that build an instance exporting
// the same arrays again, round-trip through a record to the same record,
// and survive a few kernel calls.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checkpoint/state_codec.hpp"
#include "built_state.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace orvela;
using namespace orvela::checkpoint;
using orvela::fuzz::Input;
using orvela::fuzz::require;

/// An array the target owns: bytes (8-byte aligned storage) plus its view.
struct OwnedArray {
    std::string name;
    ElementType type;
    int ndim = 1;
    std::vector<std::uint64_t> storage;  // aligned for every element type used
    std::size_t length = 0;

    void resize(std::size_t n) {
        length = n;
        storage.resize((n * type.size + 7) / 8 + 1, 0);
    }
    std::byte* bytes() { return reinterpret_cast<std::byte*>(storage.data()); }
};

std::vector<ArrayView> views(std::vector<OwnedArray>& arrays) {
    std::vector<ArrayView> out;
    for (OwnedArray& a : arrays) out.push_back({a.name, a.type, a.ndim, a.ndim == 0 ? 1 : a.length, a.bytes()});
    return out;
}

std::vector<OwnedArray> owned(const NamedArrays& named) {
    std::vector<OwnedArray> out;
    for (const NamedArray& a : named) {
        OwnedArray o;
        o.name = a.name;
        o.ndim = a.scalar ? 0 : 1;
        std::visit(
            [&o](const auto& values) {
                using T = typename std::decay_t<decltype(values)>::value_type;
                o.type = {std::is_same_v<T, float> ? 'f' : 'u', sizeof(T)};
                o.resize(values.size());
                if (!values.empty()) std::memcpy(o.bytes(), values.data(), values.size() * sizeof(T));
            },
            a.values);
        out.push_back(std::move(o));
    }
    return out;
}

/// A small state of one class, built by a few calls, as arrays.
NamedArrays built_arrays(Input& in) {
    return fuzz::with_built_state(in, [](const auto& s) { return export_arrays(s); });
}

/// Fills element i of `a` from the input (small values mostly).
void fill_element(OwnedArray& a, std::size_t i, Input& in) {
    std::byte* at = a.bytes() + i * a.type.size;
    if (a.type.kind == 'f' && a.type.size == 4) {
        const float v = in.real();
        std::memcpy(at, &v, 4);
        return;
    }
    const std::uint64_t v = in.index(12);
    std::memcpy(at, &v, a.type.size);  // little-endian: the low bytes
}

void mutate(std::vector<OwnedArray>& arrays, Input& in) {
    for (std::size_t k = 1 + in.below(4); k > 0 && !arrays.empty() && !in.empty(); --k) {
        OwnedArray& a = arrays[in.below(arrays.size())];
        switch (in.below(8)) {
            case 0: case 1: case 2:
                if (a.length != 0) fill_element(a, in.below(a.length), in);
                break;
            case 3: {
                const std::size_t n = in.below(12);
                const std::size_t old = a.length;
                a.resize(n);
                for (std::size_t i = old; i < n; ++i) fill_element(a, i, in);
                break;
            }
            case 4: a.type = {"uif?"[in.below(4)], std::size_t{1} << in.below(4)}; a.resize(a.length); break;
            case 5: a.ndim = static_cast<int>(in.below(3)); break;
            case 6: arrays.erase(arrays.begin() + static_cast<std::ptrdiff_t>(in.below(arrays.size()))); break;
            default: {
                OwnedArray copy = a;
                if (in.one_in(2)) copy.name += "x";
                arrays.push_back(std::move(copy));
                break;
            }
        }
    }
}

/// Arrays of class `tag`'s layout, every value from the input.
template <class T>
std::vector<OwnedArray> raw_arrays(Input& in) {
    std::vector<OwnedArray> out;
    OwnedArray tag;
    tag.name = kClassKey;
    tag.type = {'u', 2};
    tag.ndim = 0;
    tag.resize(1);
    const auto value = static_cast<std::uint16_t>(in.one_in(8) ? in.below(8) : static_cast<unsigned>(class_tag_of<T>));
    std::memcpy(tag.bytes(), &value, 2);
    out.push_back(std::move(tag));
    for (const Field& f : StateCodec<T>::layout()) {
        OwnedArray a;
        a.name = f.name;
        a.type = {f.kind, f.size};
        a.ndim = f.scalar ? 0 : 1;
        a.resize(f.scalar ? 1 : in.below(10));
        for (std::size_t i = 0; i < a.length; ++i) fill_element(a, i, in);
        out.push_back(std::move(a));
    }
    return out;
}

void exercise(spiking::LIFNetwork& s, Input& in) { s.forward(in.indices(6, 40)); }
void exercise(spiking::SpikeEngine& s, Input& in) {
    s.propagate(in.indices(6, 8), in.real(), in.below(5));
    s.apply_stdp(in.indices(4, 8), in.indices(4, 40), in.real());
}
void exercise(routing::SpikeWTARouter& s, Input& in) {
    try {
        s.route(in.indices(6, 8), in.one_in(2));
    } catch (const KernelError&) {
        // fewer thresholds than experts: the one failure route has
    }
    s.update_weights(in.indices(4, 8), in.indices(3, 8), in.real());
}
void exercise(synapses::CausalSynapses& s, Input& in) {
    const IndexLists history = in.index_lists(4, 4, 20);
    (void)s.get_token_fan_in();
    s.predict_and_learn(history, in.indices(4, 20), in.real(), in.real());
    s.train_step(history, in.index(20), in.real());
}
void exercise(sdr::ScalableSDRMemory& s, Input& in) {
    (void)s.search(in.indices(8, 30), in.below(6));
    s.add_memory(in.index(5), in.indices(6, 30));
}
void exercise(synapses::RewardModulatedSTDP& s, Input& in) {
    s.update_trace(in.indices(4, 8), in.indices(4, 20));
    s.apply_reward(in.real(), in.real());
}

template <class T>
void check_import(std::vector<OwnedArray>& arrays, Input& in) {
    const std::vector<ArrayView> given = views(arrays);
    std::optional<AnyState> built;
    try {
        built.emplace(import_arrays(class_tag_of<T>, given));
    } catch (const StateArraysError& e) {
        require(std::string(e.what()).find(": ") != std::string::npos, "errors name an array");
        return;
    }
    T& state = std::get<T>(*built);
    std::vector<OwnedArray> again = owned(export_arrays(state));
    T copy = std::get<T>(import_arrays(class_tag_of<T>, views(again)));
    std::vector<OwnedArray> third = owned(export_arrays(copy));
    require(again.size() == third.size(), "a rebuilt state exports the same arrays");
    for (std::size_t i = 0; i < again.size(); ++i) {
        require(again[i].name == third[i].name && again[i].length == third[i].length &&
                    std::memcmp(again[i].bytes(), third[i].bytes(), again[i].length * again[i].type.size) == 0,
                "a rebuilt state exports the same values");
    }
    require(encode(decode<T>(encode(state))) == encode(copy), "records of both copies agree");
    exercise(state, in);
    exercise(copy, in);
}

void check_any(ClassTag tag, std::vector<OwnedArray>& arrays, Input& in) {
    switch (tag) {
        case ClassTag::SpikeEngine: return check_import<spiking::SpikeEngine>(arrays, in);
        case ClassTag::SpikeWTARouter: return check_import<routing::SpikeWTARouter>(arrays, in);
        case ClassTag::LIFNetwork: return check_import<spiking::LIFNetwork>(arrays, in);
        case ClassTag::CausalSynapses: return check_import<synapses::CausalSynapses>(arrays, in);
        case ClassTag::ScalableSDRMemory: return check_import<sdr::ScalableSDRMemory>(arrays, in);
        case ClassTag::RewardModulatedSTDP: return check_import<synapses::RewardModulatedSTDP>(arrays, in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.below(2) == 0) {
        const auto tag = static_cast<ClassTag>(1 + in.below(6));
        std::vector<OwnedArray> arrays;
        switch (tag) {
            case ClassTag::SpikeEngine: arrays = raw_arrays<spiking::SpikeEngine>(in); break;
            case ClassTag::SpikeWTARouter: arrays = raw_arrays<routing::SpikeWTARouter>(in); break;
            case ClassTag::LIFNetwork: arrays = raw_arrays<spiking::LIFNetwork>(in); break;
            case ClassTag::CausalSynapses: arrays = raw_arrays<synapses::CausalSynapses>(in); break;
            case ClassTag::ScalableSDRMemory: arrays = raw_arrays<sdr::ScalableSDRMemory>(in); break;
            case ClassTag::RewardModulatedSTDP: arrays = raw_arrays<synapses::RewardModulatedSTDP>(in); break;
        }
        if (in.one_in(4)) mutate(arrays, in);
        check_any(tag, arrays, in);
    } else {
        const NamedArrays named = built_arrays(in);
        std::uint16_t tag;
        std::memcpy(&tag, std::get<ArrayBuffer<std::uint16_t>>(named[0].values).data(), sizeof tag);
        std::vector<OwnedArray> arrays = owned(named);
        mutate(arrays, in);
        check_any(static_cast<ClassTag>(in.one_in(8) ? 1 + in.below(6) : tag), arrays, in);
    }
    return 0;
}
