// State codecs: the complete state of each kernel class as a checkpoint
// record, and the instance rebuilt from one.
//
// A codec captures everything that influences later results (parameters,
// weights, potentials, traces, thresholds, the order in which neurons, entries
// and synapses were created where an order decides ties), so a rebuilt
// instance continues bit for bit. Hash keys are not kept: a rebuilt map takes
// fresh keys, as every new map does, and only orders that are unspecified
// anyway may differ. Reading validates as it goes and throws
// CheckpointFormatError for any state no instance could be in.
//
// Use encode() / decode<T>() for whole records; encoded_size() with
// encode_into() fill a buffer allocated once by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "checkpoint/state_arrays.hpp"
#include "common/checkpoint_format.hpp"
#include "common/state_access.hpp"
#include "routing/spike_wta_router.hpp"
#include "sdr/sdr_memory.hpp"
#include "spiking/lif_network.hpp"
#include "spiking/spike_engine.hpp"
#include "synapses/causal_synapses.hpp"
#include "synapses/reward_modulated_stdp.hpp"

namespace orvela::checkpoint {

/// The codec of one class: the exact body size of a state, the body writer
/// (which writes exactly that many bytes) and the reader; the layout of its
/// named arrays, their export and the instance built from them. Each
/// class's members are defined in checkpoint/<class>_state.cpp.
template <class T>
struct StateCodec {
    static std::uint64_t body_size(const T& state);
    static void write(const T& state, Writer& out);
    static T read(Reader& in);
    static std::span<const Field> layout();
    static NamedArrays to_arrays(const T& state);
    static T from_arrays(const ArrayInput& in);
    /// ScalableSDRMemory only: the entries' identifiers in insertion order.
    static ArrayBuffer<std::uint64_t> identifiers(const T& state);
};

/// The class tag of each codec's records.
template <class T>
inline constexpr ClassTag class_tag_of = ClassTag{};
template <>
inline constexpr ClassTag class_tag_of<spiking::SpikeEngine> = ClassTag::SpikeEngine;
template <>
inline constexpr ClassTag class_tag_of<routing::SpikeWTARouter> = ClassTag::SpikeWTARouter;
template <>
inline constexpr ClassTag class_tag_of<spiking::LIFNetwork> = ClassTag::LIFNetwork;
template <>
inline constexpr ClassTag class_tag_of<synapses::CausalSynapses> = ClassTag::CausalSynapses;
template <>
inline constexpr ClassTag class_tag_of<sdr::ScalableSDRMemory> = ClassTag::ScalableSDRMemory;
template <>
inline constexpr ClassTag class_tag_of<synapses::RewardModulatedSTDP> = ClassTag::RewardModulatedSTDP;

template <>
std::uint64_t StateCodec<spiking::SpikeEngine>::body_size(const spiking::SpikeEngine& state);
template <>
void StateCodec<spiking::SpikeEngine>::write(const spiking::SpikeEngine& state, Writer& out);
template <>
spiking::SpikeEngine StateCodec<spiking::SpikeEngine>::read(Reader& in);
template <>
std::uint64_t StateCodec<routing::SpikeWTARouter>::body_size(const routing::SpikeWTARouter& state);
template <>
void StateCodec<routing::SpikeWTARouter>::write(const routing::SpikeWTARouter& state, Writer& out);
template <>
routing::SpikeWTARouter StateCodec<routing::SpikeWTARouter>::read(Reader& in);
template <>
std::uint64_t StateCodec<spiking::LIFNetwork>::body_size(const spiking::LIFNetwork& state);
template <>
void StateCodec<spiking::LIFNetwork>::write(const spiking::LIFNetwork& state, Writer& out);
template <>
spiking::LIFNetwork StateCodec<spiking::LIFNetwork>::read(Reader& in);
template <>
std::uint64_t StateCodec<synapses::CausalSynapses>::body_size(const synapses::CausalSynapses& state);
template <>
void StateCodec<synapses::CausalSynapses>::write(const synapses::CausalSynapses& state, Writer& out);
template <>
synapses::CausalSynapses StateCodec<synapses::CausalSynapses>::read(Reader& in);
template <>
std::uint64_t StateCodec<sdr::ScalableSDRMemory>::body_size(const sdr::ScalableSDRMemory& state);
template <>
void StateCodec<sdr::ScalableSDRMemory>::write(const sdr::ScalableSDRMemory& state, Writer& out);
template <>
sdr::ScalableSDRMemory StateCodec<sdr::ScalableSDRMemory>::read(Reader& in);
template <>
std::uint64_t StateCodec<synapses::RewardModulatedSTDP>::body_size(const synapses::RewardModulatedSTDP& state);
template <>
void StateCodec<synapses::RewardModulatedSTDP>::write(const synapses::RewardModulatedSTDP& state, Writer& out);
template <>
synapses::RewardModulatedSTDP StateCodec<synapses::RewardModulatedSTDP>::read(Reader& in);

template <>
std::span<const Field> StateCodec<spiking::SpikeEngine>::layout();
template <>
NamedArrays StateCodec<spiking::SpikeEngine>::to_arrays(const spiking::SpikeEngine& state);
template <>
spiking::SpikeEngine StateCodec<spiking::SpikeEngine>::from_arrays(const ArrayInput& in);
template <>
std::span<const Field> StateCodec<routing::SpikeWTARouter>::layout();
template <>
NamedArrays StateCodec<routing::SpikeWTARouter>::to_arrays(const routing::SpikeWTARouter& state);
template <>
routing::SpikeWTARouter StateCodec<routing::SpikeWTARouter>::from_arrays(const ArrayInput& in);
template <>
std::span<const Field> StateCodec<spiking::LIFNetwork>::layout();
template <>
NamedArrays StateCodec<spiking::LIFNetwork>::to_arrays(const spiking::LIFNetwork& state);
template <>
spiking::LIFNetwork StateCodec<spiking::LIFNetwork>::from_arrays(const ArrayInput& in);
template <>
std::span<const Field> StateCodec<synapses::CausalSynapses>::layout();
template <>
NamedArrays StateCodec<synapses::CausalSynapses>::to_arrays(const synapses::CausalSynapses& state);
template <>
synapses::CausalSynapses StateCodec<synapses::CausalSynapses>::from_arrays(const ArrayInput& in);
template <>
std::span<const Field> StateCodec<sdr::ScalableSDRMemory>::layout();
template <>
NamedArrays StateCodec<sdr::ScalableSDRMemory>::to_arrays(const sdr::ScalableSDRMemory& state);
template <>
sdr::ScalableSDRMemory StateCodec<sdr::ScalableSDRMemory>::from_arrays(const ArrayInput& in);
template <>
std::span<const Field> StateCodec<synapses::RewardModulatedSTDP>::layout();
template <>
NamedArrays StateCodec<synapses::RewardModulatedSTDP>::to_arrays(const synapses::RewardModulatedSTDP& state);
template <>
synapses::RewardModulatedSTDP StateCodec<synapses::RewardModulatedSTDP>::from_arrays(const ArrayInput& in);

template <>
ArrayBuffer<std::uint64_t> StateCodec<sdr::ScalableSDRMemory>::identifiers(const sdr::ScalableSDRMemory& state);

/// Size in bytes of the record of `state`.
template <class T>
std::size_t encoded_size(const T& state) {
    return Writer::record_size(StateCodec<T>::body_size(state));
}

/// Writes the record of `state` into `out`, which holds exactly encoded_size(state) bytes.
template <class T>
void encode_into(const T& state, std::span<std::byte> out) {
    Writer writer(out, class_tag_of<T>, StateCodec<T>::body_size(state));
    StateCodec<T>::write(state, writer);
    writer.finish();
}

/// The record of `state`.
template <class T>
std::vector<std::byte> encode(const T& state) {
    std::vector<std::byte> out(encoded_size(state));
    encode_into(state, out);
    return out;
}

/// Reads the body of a record whose envelope check_record() accepted as a T.
template <class T>
T read_body(std::span<const std::byte> record) {
    Reader reader(record, class_name(class_tag_of<T>));
    try {
        T state = StateCodec<T>::read(reader);
        reader.finish();
        return state;
    } catch (const StateRuleError& e) {
        reader.fail(e.what);
    }
}

/// Rebuilds the instance of a record that holds a T; throws CheckpointFormatError.
template <class T>
T decode(std::span<const std::byte> record) {
    const RecordHeader header = check_record(record);
    if (header.tag != class_tag_of<T>) {
        throw CheckpointFormatError(std::string("the record holds a ") + class_name(header.tag) + ", not a " +
                                    class_name(class_tag_of<T>));
    }
    return read_body<T>(record);
}

/// An instance of any of the six classes.
using AnyState = std::variant<spiking::SpikeEngine, routing::SpikeWTARouter, spiking::LIFNetwork,
                              synapses::CausalSynapses, sdr::ScalableSDRMemory, synapses::RewardModulatedSTDP>;

/// Rebuilds the instance of any record, of the class its tag names.
AnyState decode_any(std::span<const std::byte> record);

/// The named arrays of `state` (see state_arrays.hpp).
template <class T>
NamedArrays export_arrays(const T& state) {
    return StateCodec<T>::to_arrays(state);
}

/// Builds an instance of the class `tag` names from its named arrays;
/// throws StateArraysError.
AnyState import_arrays(ClassTag tag, std::span<const ArrayView> arrays);

}  // namespace orvela::checkpoint
