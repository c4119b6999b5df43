#include "checkpoint/state_codec.hpp"

namespace orvela::checkpoint {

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
