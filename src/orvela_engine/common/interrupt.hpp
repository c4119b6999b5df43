// Interruption points: where a long computation may be abandoned.
//
// A function that can run for seconds keeps an InterruptCountdown and reports
// the work it does at interruption_point(work). Every kCheckInterval units of
// work the countdown calls the process's interrupt hook, which may throw to
// abandon the computation; the binding installs one that runs pending signal
// handlers (Ctrl-C becomes KeyboardInterrupt within milliseconds). Without a
// hook (native tests, benchmarks) the points do nothing.
//
// A unit is one elementary step: a hash look-up, a draw, a counter bump.
// Counting stays on the stack, so a point costs a subtraction and a branch,
// and a call shorter than the interval never reaches the hook at all.
//
// Only code that owns everything it has built may hold interruption points:
// the throw unwinds through it, so it must be RAII and must not leave an
// object half-changed. Stateless functions qualify; methods that change an
// instance do not use them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvela {

/// Called every kCheckInterval units of work; throws to abandon the work.
using InterruptHook = void (*)();

/// Installs the hook for the whole process (null removes it).
void set_interrupt_hook(InterruptHook hook) noexcept;

class InterruptCountdown {
public:
    /// Units of work between two calls of the hook: about a millisecond.
    static constexpr std::uint64_t kCheckInterval = std::uint64_t{1} << 18;

    /// Records `work` units done; calls the hook when the interval is used up.
    void interruption_point(std::uint64_t work) {
        if (work < left_) [[likely]] {
            left_ -= work;
        } else {
            left_ = expire();
        }
    }

private:
    /// Calls the hook, if any; returns the next interval. Static, so the
    /// countdown never escapes and can live in a register.
    static std::uint64_t expire();

    std::uint64_t left_ = kCheckInterval;
};

/// Calls f(begin, end) on consecutive slices of [0, count), a unit of work
/// per item, with an interruption point after each slice: for loops whose
/// steps are too small to count one by one.
template <class F>
void for_each_slice(std::size_t count, InterruptCountdown& countdown, F&& f) {
    constexpr std::size_t kSlice = std::size_t{1} << 14;
    for (std::size_t begin = 0; begin < count; begin += kSlice) {
        const std::size_t end = count - begin < kSlice ? count : begin + kSlice;
        f(begin, end);
        countdown.interruption_point(end - begin);
    }
}

}  // namespace orvela
