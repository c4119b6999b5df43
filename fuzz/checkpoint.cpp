// Fuzz target: the checkpoint decoder of every class.
//
// The first byte picks a mode:
// - raw: the rest is a whole record; decoding may only throw
//   CheckpointFormatError (its message starting with "checkpoint: ").
// - sealed: the next byte picks a class, the rest is a body sealed into a
//   record with a valid header and checksum, so the body reader itself is
//   exercised.
// - mutated: a small state is built by a few kernel calls, encoded, then
//   bytes are overwritten, the record is cut or lengthened and sealed again.
// Whatever decodes must encode back to a record no larger (records are
// written in canonical order, without pre tokens that hold no synapse),
// decode again, re-encode to the same bytes as its own first encoding, and
// survive a few kernel calls (no sanitizer report, no exception but the
// kernels' own).
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "checkpoint/state_codec.hpp"
#include "built_state.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace orvela;
using namespace orvela::checkpoint;
using orvela::fuzz::fail;
using orvela::fuzz::Input;
using orvela::fuzz::require;

using Bytes = std::vector<std::byte>;

/// Rewrites the header's body length and the checksum of `record`.
void seal(Bytes& record) {
    if (record.size() < kHeaderSize + kTrailerSize) return;
    const std::size_t body = record.size() - kHeaderSize - kTrailerSize;
    store_le(record.data() + 16, std::uint64_t{body});
    const std::size_t sealed = record.size() - kTrailerSize;
    store_le(record.data() + sealed, crc32c(std::span(record).first(sealed)));
}

Bytes envelope(ClassTag tag, std::span<const std::byte> body) {
    Bytes record(kHeaderSize + body.size() + kTrailerSize);
    std::memcpy(record.data(), kMagic.data(), kMagic.size());
    store_le(record.data() + 8, kFormatVersion);
    store_le(record.data() + 10, static_cast<std::uint16_t>(tag));
    if (!body.empty()) std::memcpy(record.data() + kHeaderSize, body.data(), body.size());
    seal(record);
    return record;
}

/// A few calls on a decoded instance; only the kernels' own errors may leave them.
void exercise(spiking::LIFNetwork& s, Input& in) {
    s.forward(in.indices(6, 40));
    s.forward({});
}
void exercise(spiking::SpikeEngine& s, Input& in) {
    s.propagate(in.indices(6, 8), in.real(), in.below(5));
    s.apply_stdp(in.indices(4, 8), in.indices(4, 40), in.real());
    (void)s.get_weights();
}
void exercise(routing::SpikeWTARouter& s, Input& in) {
    try {
        s.route(in.indices(6, 8), in.one_in(2));
    } catch (const KernelError&) {
        // fewer thresholds than experts: the one failure route has
    }
    s.update_weights(in.indices(4, 8), in.indices(3, 8), in.real());
    s.decay_weights(in.real());
}
void exercise(synapses::CausalSynapses& s, Input& in) {
    const IndexLists history = in.index_lists(4, 4, 20);
    (void)s.calculate_potentials(history);
    (void)s.get_token_fan_in();
    s.predict_and_learn(history, in.indices(4, 20), in.real(), in.real());
    s.train_step(history, in.index(20), in.real());
}
void exercise(sdr::ScalableSDRMemory& s, Input& in) {
    (void)s.search(in.indices(8, 30), in.below(6));
    s.add_memory(in.index(5), in.indices(6, 30));
    (void)s.search(in.indices(8, 30), 100);
}
void exercise(synapses::RewardModulatedSTDP& s, Input& in) {
    s.update_trace(in.indices(4, 8), in.indices(4, 20));
    s.apply_reward(in.real(), in.real());
    s.update_trace({}, {});
}

/// Decodes `record` as a T; what decodes must round-trip exactly in size.
template <class T>
void check_decode(const Bytes& record, Input& in) {
    try {
        T state = decode<T>(record);
        const Bytes again = encode(state);
        // Canonical order; pre tokens without a synapse are dropped.
        require(again.size() <= record.size(), "a decoded state re-encodes to at most the same size");
        T copy = decode<T>(again);
        require(encode(copy).size() == again.size(), "a second round trip keeps the size");
        require(encode(state) == again, "encoding is stable for an unchanged instance");
        exercise(state, in);
        exercise(copy, in);
    } catch (const CheckpointFormatError& e) {
        require(std::string(e.what()).starts_with("checkpoint: "), "format errors name the checkpoint");
    }
}

void check_any(const Bytes& record, Input& in) {
    ClassTag tag;
    try {
        tag = check_record(record).tag;
    } catch (const CheckpointFormatError&) {
        return;
    }
    switch (tag) {
        case ClassTag::SpikeEngine: return check_decode<spiking::SpikeEngine>(record, in);
        case ClassTag::SpikeWTARouter: return check_decode<routing::SpikeWTARouter>(record, in);
        case ClassTag::LIFNetwork: return check_decode<spiking::LIFNetwork>(record, in);
        case ClassTag::CausalSynapses: return check_decode<synapses::CausalSynapses>(record, in);
        case ClassTag::ScalableSDRMemory: return check_decode<sdr::ScalableSDRMemory>(record, in);
        case ClassTag::RewardModulatedSTDP: return check_decode<synapses::RewardModulatedSTDP>(record, in);
    }
    fail("check_record returned an unknown tag");
}

/// A small state of one class, built by a few calls.
Bytes built_record(Input& in) {
    return fuzz::with_built_state(in, [](const auto& s) { return encode(s); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    switch (in.below(3)) {
        case 0: {
            const Bytes record(bytes + (size != 0), bytes + size);
            check_any(record, in);
            break;
        }
        case 1: {
            const auto tag = static_cast<ClassTag>(1 + in.below(6));
            const std::size_t used = size < 2 ? size : 2;
            Bytes record = envelope(tag, std::span(bytes + used, size - used));
            Input rest(data + used, size - used);
            check_any(record, rest);
            break;
        }
        default: {
            Bytes record = built_record(in);
            for (std::size_t k = in.below(4); k > 0 && !in.empty(); --k) {
                const std::size_t at = kHeaderSize + (in.u64() % (record.size() - kHeaderSize));
                record[at] = static_cast<std::byte>(in.byte());
            }
            if (in.one_in(4)) record.resize(kHeaderSize + kTrailerSize + in.below(record.size()));
            if (in.one_in(8)) record.resize(record.size() + in.below(16), std::byte{0});
            seal(record);
            check_any(record, in);
            break;
        }
    }
    return 0;
}
