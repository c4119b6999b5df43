// Threshold propagation into a dense potential vector from rows read on demand.
//
// ThresholdPropagation owns the potential vector of one call: create it, feed
// it the rows of the active sources through a row source, then collect the
// targets at or above the threshold in increasing order. The row source is a
// template parameter, so rows can stay wherever the caller keeps them (a
// Python list read in place, or native maps in tests) and are never copied.
//
// A row source provides:
//   std::size_t size();                       current number of rows, re-read per source
//   template <class Sink> void feed(std::size_t row, Sink& sink);
// and calls sink(target, weight) for each readable entry in row order.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>

#include "common/interrupt.hpp"
#include "common/kernel_error.hpp"
#include "common/types.hpp"

namespace orvela::spiking {

class ThresholdPropagation {
public:
    /// Allocates `out_size` zeroed potentials; KernelError if the byte size
    /// cannot be addressed, std::bad_alloc if it cannot be had.
    explicit ThresholdPropagation(Index out_size) : size_(out_size) {
        check_capacity<float>(out_size);
        // calloc: large blocks come straight from zeroed pages, no memset pass.
        void* block = std::calloc(out_size == 0 ? 1 : static_cast<std::size_t>(out_size),
                                  sizeof(float));
        if (block == nullptr) throw std::bad_alloc();
        potentials_.reset(static_cast<float*>(block));
    }

    /// Adds one weight to a target's potential; targets past the end are ignored.
    void add(Index target, float weight) noexcept {
        if (target < size_) {
            float& p = potentials_[static_cast<std::size_t>(target)];
            p = p + weight;
        }
    }

    /// Number of targets.
    Index size() const noexcept { return size_; }

    /// Feeds the row of every active source, in the given order. Rows may be
    /// long: each entry is a unit of work at the call's interruption points.
    template <class Rows>
    void accumulate(const IndexList& active_spikes, Rows& rows) {
        InterruptCountdown countdown;
        auto sink = [this, &countdown](Index target, float weight) {
            add(target, weight);
            countdown.interruption_point(1);
        };
        for (Index s : active_spikes) {
            countdown.interruption_point(1);
            // The row count may change while rows are read (Python code can run).
            if (s >= rows.size()) continue;
            rows.feed(static_cast<std::size_t>(s), sink);
        }
    }

    /// Targets whose potential is at least `threshold`, ascending.
    IndexList collect(float threshold) const {
        IndexList passed;
        const float* p = potentials_.get();
        InterruptCountdown countdown;
        for_each_slice(size_, countdown, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                if (p[j] >= threshold) passed.push_back(j);
            }
        });
        return passed;
    }

private:
    struct Free {
        void operator()(float* p) const noexcept { std::free(p); }
    };

    std::unique_ptr<float[], Free> potentials_;
    std::size_t size_;
};

}  // namespace orvela::spiking
