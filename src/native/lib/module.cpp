// orvela_native_core: the module's entry point and its registration table.
//
// This table is the whole surface of the module: every function and class in
// the order they are added (and listed in __all__), every method in the order
// of its type's method list, every parameter with its default. Const kernel
// methods take shared access to the instance, the others exclusive access.
// The converters of kernel-specific results come first, so that the entries
// the rows instantiate see them.

#include "binding/registry.hpp"
#include "lib/converters/encoded_batch.hpp"
#include "lib/converters/picked_result.hpp"
#include "lib/converters/python_rows.hpp"
#include "lib/converters/synapse_table.hpp"
#include "routing/spike_wta_router.hpp"
#include "sdr/sdr_memory.hpp"
#include "sdr/sdr_overlap.hpp"
#include "sdr/token_batch.hpp"
#include "spiking/homeostatic_scaling.hpp"
#include "spiking/lif_network.hpp"
#include "spiking/spike_engine.hpp"
#include "synapses/causal_synapses.hpp"
#include "synapses/direct_synapses.hpp"
#include "synapses/reward_modulated_stdp.hpp"

namespace {

using namespace orvela;
using namespace orvela::binding;
using routing::SpikeWTARouter;
using sdr::ScalableSDRMemory;
using spiking::LIFNetwork;
using spiking::SpikeEngine;
using synapses::CausalSynapses;
using synapses::RewardModulatedSTDP;

// Adjacent literals join into one string, so each inner line carries its own newline and the last
// has none.
constexpr const char* kBuildDirectSynapsesDoc =
    "テキストコーパスから抽出された文字IDリスト（tokens）を走査し、\n"
    "遅延時間（Polychronization）とPMI（Pointwise Mutual Information）による重み正規化を用いて、\n"
    "高速にシナプス結線を構築します。";
constexpr const char* kBatchTokensToSdrDoc =
    "トークンのバッチを受け取り、それぞれをSDR（Sparse Distributed Representation）に変換します。\n"
    "大規模なコーパスの事前学習を高速化するためのユーティリティです。";
constexpr const char* kApplyHomeostaticScalingDoc =
    "大規模ネットワークでの発火率の爆発/減衰を防ぐためのホメオスタシス機能";

// The deque is a function-local static: it is built on the first call, not while the library
// loads, and later calls return the same object. The entry point passes this function's address,
// so nothing is built by naming it there.
std::deque<CallableRow>& function_table() {
    // Names pair with the kernel's parameters by position, so each list must follow the order of
    // the C++ signature: swapping "vocab_size" and "sdr_density" would relabel the arguments
    // without moving them.
    static std::deque<CallableRow> rows{
        function<&sdr::calculate_sdr_overlap>("calculate_sdr_overlap", {"sdr_a", "sdr_b"}),
        function<&binding::sparse_propagate_threshold>(
            "sparse_propagate_threshold", {"active_spikes", "weights", "out_size", "threshold"}),
        function<&synapses::build_direct_synapses>(
            "build_direct_synapses", {"tokens", "context_window"}, {.doc = kBuildDirectSynapsesDoc}),
        function<&sdr::batch_tokens_to_sdr>(
            "batch_tokens_to_sdr", {"batch_tokens", "vocab_size", "sdr_density", "seed"},
            {.doc = kBatchTokensToSdrDoc}),
        function<&spiking::apply_homeostatic_scaling>(
            "apply_homeostatic_scaling", {"weights", "firing_rates", "target_rate", "learning_rate"},
            {.doc = kApplyHomeostaticScalingDoc}),
    };
    return rows;
}

// Built on first use like function_table(). core_classes() adopts these classes under the same
// names, so renaming one here, or adding one that _state should accept, needs a matching edit in
// core_classes.hpp.
std::deque<ClassRow>& class_table() {
    // The types after the class are its constructor's parameters and pair off with the names:
    // RewardModulatedSTDP takes an Index for input_dim and a float for trace_decay. A default is
    // written twice, as text and as value ("0.9" and 0.9f), and both must change together.
    // forward_picked is registered as "forward", and its result_from repeats the parameter name
    // "input_spikes", so a rename must touch both.
    static std::deque<ClassRow> rows{
        class_<SpikeEngine, float>("SpikeEngine", {{"decay_rate", "0.9", 0.9f}})
            .method<&SpikeEngine::set_weights>("set_weights", {"weights"})
            .method<&SpikeEngine::get_weights>("get_weights")
            .method<&SpikeEngine::reset_potentials>("reset_potentials")
            .method<&SpikeEngine::propagate>("propagate", {"active_spikes", "threshold", "max_spikes"})
            .method<&SpikeEngine::apply_stdp>("apply_stdp", {"pre_spikes", "post_spikes", "lr"})
            .method<&SpikeEngine::normalize_weights>("normalize_weights", {"max_weight"}),
        class_<SpikeWTARouter, Index, Index, Index>("SpikeWTARouter", {"input_dim", "num_experts", "top_k"})
            .method<&SpikeWTARouter::set_weights>("set_weights", {"weights"})
            .method<&SpikeWTARouter::get_weights>("get_weights")
            .method<&SpikeWTARouter::get_thresholds>("get_thresholds")
            .method<&SpikeWTARouter::set_thresholds>("set_thresholds", {"thresholds"})
            .method<&SpikeWTARouter::route>("route", {"input_spikes", "learning"})
            .method<&SpikeWTARouter::update_weights>("update_weights", {"input_spikes", "winners", "lr"})
            .method<&SpikeWTARouter::decay_weights>("decay_weights", {"decay_rate"}),
        class_<LIFNetwork, float, float>("LIFNetwork", {"decay_rate", "threshold"})
            .method<&LIFNetwork::reset>("reset")
            .method<&LIFNetwork::forward_picked>("forward", {"input_spikes"}, {.result_from = "input_spikes"}),
        class_<CausalSynapses, Index>("CausalSynapses", {"max_delay"})
            .method<&CausalSynapses::train_step>("train_step", {"spike_history", "next_token", "learning_rate"})
            .method<&CausalSynapses::calculate_potentials>("calculate_potentials", {"spike_history"})
            .method<&CausalSynapses::get_token_fan_in>("get_token_fan_in")
            .method<&CausalSynapses::predict_and_learn>(
                "predict_and_learn", {"spike_history", "actual_next_spikes", "learning_rate", "threshold"}),
        class_<ScalableSDRMemory, float>("ScalableSDRMemory", {{"threshold", "0.1", 0.1f}})
            .method<&ScalableSDRMemory::add_memory>("add_memory", {"mem_id", "sdr"})
            .method<&ScalableSDRMemory::search>("search", {"query_sdr", "top_k"})
            .method<&ScalableSDRMemory::clear>("clear")
            .method<&ScalableSDRMemory::memory_count>("memory_count"),
        class_<RewardModulatedSTDP, Index, float>("RewardModulatedSTDP", {"input_dim", "trace_decay"})
            .method<&RewardModulatedSTDP::update_trace>("update_trace", {"pre_spikes", "post_spikes"})
            .method<&RewardModulatedSTDP::apply_reward>("apply_reward", {"reward", "learning_rate"}),
    };
    return rows;
}

// Not const, because CPython writes to the definition when it creates the module, and static,
// because the module keeps pointing at it. Size 0 asks for no per-module memory. The last four
// nulls leave out the slots and the traverse, clear and free hooks.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "orvela_native_core",  // m_name
    "",                    // m_doc
    0,                     // m_size
    nullptr,               // m_methods: functions are added one by one
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The import system finds this symbol by name, so the part after PyInit_ must equal the module's
// name, and the function must stay outside the unnamed namespace to be visible.
PyMODINIT_FUNC PyInit_orvela_native_core() {
    // class_module and adopted, which _state sets to borrow these classes, are left at their
    // defaults because the classes are defined here.
    return orvela::binding::import_module(&definition, {.functions = &function_table, .classes = &class_table});
}
