// The six classes of the core module, as other modules of the package take
// them: marked as bound classes (so kernels may take `const T&` / `T&` of
// one) and listed for adoption at import.
#pragma once

#include <type_traits>
#include <vector>

#include "binding/instance_args.hpp"
#include "binding/registry.hpp"
#include "routing/spike_wta_router.hpp"
#include "sdr/sdr_memory.hpp"
#include "spiking/lif_network.hpp"
#include "spiking/spike_engine.hpp"
#include "synapses/causal_synapses.hpp"
#include "synapses/reward_modulated_stdp.hpp"

namespace orvela::binding {

/// The six classes as a list of types.
template <class... T>
struct ClassList {
    template <class X>
    static constexpr bool kHas = (std::is_same_v<X, T> || ...);
    /// Any instance of one of them, with shared access.
    using AnyShared = SharedAny<T...>;
};
using CoreClasses = ClassList<spiking::SpikeEngine, routing::SpikeWTARouter, spiking::LIFNetwork,
                              synapses::CausalSynapses, sdr::ScalableSDRMemory, synapses::RewardModulatedSTDP>;

template <class T>
    requires(CoreClasses::kHas<T>)
inline constexpr bool kBoundClass<T> = true;

/// The module that defines the six classes.
inline constexpr const char* kCoreModule = "orvela_engine.orvela_native_core";

/// Any instance of the six classes, with shared access.
using AnyCoreInstance = CoreClasses::AnyShared;

/// The six classes for ModuleTables::adopted.
inline std::vector<AdoptedClass> core_classes() {
    return {
        adopt<spiking::SpikeEngine>("SpikeEngine"),
        adopt<routing::SpikeWTARouter>("SpikeWTARouter"),
        adopt<spiking::LIFNetwork>("LIFNetwork"),
        adopt<synapses::CausalSynapses>("CausalSynapses"),
        adopt<sdr::ScalableSDRMemory>("ScalableSDRMemory"),
        adopt<synapses::RewardModulatedSTDP>("RewardModulatedSTDP"),
    };
}

}  // namespace orvela::binding
