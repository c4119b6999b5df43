#include "synapses/causal_train_many.hpp"

#include <algorithm>

#include "common/thread_pool.hpp"

namespace orvela::synapses {
namespace {
/// Steps trained between the joins of the delay tasks: each join leaves the
/// synapses exactly as after that many train_step calls.
constexpr std::size_t kStepsPerRound = 4096;

/// The spike lists a round trains with, copied out of the caller's buffer
/// once each: list s is read by every delay task of the steps s .. s + delays
/// - 1, and another thread may write the buffer while the lock is released,
/// so the tasks share one copy and agree on what each list holds. Lists
/// before `first_` are dropped as rounds advance; their room is reclaimed once
/// it is half the copy.
class ListWindow {
public:
    /// Copies lists up to (not including) `end`, drops those before `first`.
    void advance(const Ragged<Index>& spikes, std::size_t first, std::size_t end) {
        for (; next_ < end; ++next_) {
            const std::span<const Index> list = spikes[next_];
            values_.insert(values_.end(), list.begin(), list.end());
            ends_.push_back(values_.size());
        }
        first_ = std::max(first_, first);
        const std::size_t dropped = first_ - base_;
        if (dropped > 0 && 2 * dropped >= ends_.size()) {
            const std::size_t from = ends_[dropped - 1];
            values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(from));
            ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(dropped));
            for (std::size_t& e : ends_) e -= from;
            base_ = first_;
        }
    }

    /// List s, for first <= s < end of the last advance.
    std::span<const Index> operator[](std::size_t s) const noexcept {
        const std::size_t k = s - base_;
        const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
        return {values_.data() + begin, ends_[k] - begin};
    }

private:
    IndexList values_;
    std::vector<std::size_t> ends_;  // one past each list held, from list base_ on
    std::size_t base_ = 0;
    std::size_t first_ = 0;
    std::size_t next_ = 0;
};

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
    if (delays == 0) return;
    const std::size_t workers = thread_count();
    ListWindow lists;
    IndexList next;
    for (std::size_t first = 0; first < steps; first += kStepsPerRound) {
        const std::size_t last = std::min(steps, first + kStepsPerRound);
        lists.advance(spikes, first - std::min(first, delays - 1), last);
        next.assign(next_tokens.begin() + static_cast<std::ptrdiff_t>(first),
                    next_tokens.begin() + static_cast<std::ptrdiff_t>(last));
        parallel_for(delays, workers, [&](std::size_t d, std::size_t) {
            for (std::size_t k = std::max(first, d); k < last; ++k) {
                synapses.train_delay(d, lists[k - d], next[k - first], learning_rate);
            }
        });
    }
}

}  // namespace orvela::synapses
