#include "synapses/causal_train_many.hpp"

#include <algorithm>

#include "common/thread_pool.hpp"

namespace orvela::synapses {
namespace {
/// Steps trained between the joins of the delay tasks: each join leaves the
/// synapses exactly as after that many train_step calls.
constexpr std::size_t kStepsPerRound = 4096;
}  // namespace

void causal_train_many(CausalSynapses& synapses, Ragged<Index> spikes, std::span<const Index> next_tokens,
                       float learning_rate, Index depth) {
    check_offsets(spikes.offsets, spikes.values.size(), "offsets");
    const std::size_t steps = next_tokens.size();
    if (steps > spikes.size()) {
        throw InvalidArgument("next_tokens must not outnumber the spike lists (" + std::to_string(steps) +
                              " next tokens, " + std::to_string(spikes.size()) + " lists)");
    }
    // Step k visits delays 0 .. min(k, depth - 1, max_delay).
    const Index reach = std::min<Index>(depth, synapses.max_delay() + Index{1});
    const auto delays = static_cast<std::size_t>(std::min<Index>(reach, steps));
    const std::size_t workers = thread_count();
    for (std::size_t first = 0; first < steps; first += kStepsPerRound) {
        const std::size_t last = std::min(steps, first + kStepsPerRound);
        parallel_for(delays, workers, [&](std::size_t d, std::size_t) {
            for (std::size_t k = std::max(first, d); k < last; ++k) {
                synapses.train_delay(d, spikes[k - d], next_tokens[k], learning_rate);
            }
        });
    }
}

}  // namespace orvela::synapses
