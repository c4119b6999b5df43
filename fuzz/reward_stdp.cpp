// Fuzz target: RewardModulatedSTDP.
//
// update_trace and apply_reward run in any order beside the ordered reference
// of the rule (tests/support); after every call the weights and traces must
// equal the reference's.
// Live traces are at least 0.01 (or NaN), weights lie within [0, 5] (or are
// NaN), and no weight is NaN while every input was finite and the trace decay
// lay within [-1, 1] (traces then stay finite). Huge input_dim values must be
// refused.
#include <cmath>
#include <cstdint>
#include <limits>

#include "fuzz_input.hpp"
#include "model.hpp"
#include "reward_modulated_stdp_reference.hpp"
#include "synapses/reward_modulated_stdp.hpp"

namespace {

using orvela::Index;
using orvela::IndexList;
using orvela::fuzz::Input;
using orvela::fuzz::require;
using orvela::fuzz::require_same_maps;
using orvela::synapses::RewardModulatedSTDP;
using Model = orvela::reference::RewardModulatedSTDP;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.one_in(32)) {
        static constexpr Index huge[] = {std::numeric_limits<Index>::max(), Index{1} << 63, Index{1} << 62};
        const Index input_dim = huge[in.below(3)];
        orvela::fuzz::require_kernel_error([&] { RewardModulatedSTDP refused(input_dim, 0.5f); }, "",
                                           "input_dim beyond the addressable rows");
        return 0;
    }
    const Index input_dim = in.below(7);
    const float trace_decay = in.real();
    RewardModulatedSTDP stdp(input_dim, trace_decay);
    Model model(input_dim, trace_decay);
    bool tame = std::isfinite(trace_decay) && std::fabs(trace_decay) <= 1.0f;

    while (!in.empty()) {
        if (in.below(3) != 0) {
            const IndexList pre = in.indices(5, input_dim + 2);
            const IndexList post = in.indices(5, 6);
            stdp.update_trace(pre, post);
            model.update_trace(pre, post);
        } else {
            const float reward = in.real();
            const float learning_rate = in.real();
            tame = tame && std::isfinite(reward) && std::isfinite(learning_rate);
            stdp.apply_reward(reward, learning_rate);
            model.apply_reward(reward, learning_rate);
        }
        require_same_maps(stdp.traces(), model.traces, "traces");
        require_same_maps(stdp.weights(), model.weights, "weights");
        for (const auto& row : stdp.traces()) {
            for (const auto& [q, t] : row) require(std::isnan(t) || t >= 0.01f, "live traces at least 0.01");
        }
        for (const auto& row : stdp.weights()) {
            for (const auto& [q, w] : row) {
                require(std::isnan(w) ? !tame : w >= 0.0f && w <= 5.0f, "weights within [0, 5]");
            }
        }
    }
    return 0;
}
