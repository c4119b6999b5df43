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
// A computation that runs without the interpreter lock cannot run signal
// handlers. Its caller gives it a StopSignal instead (StopSignalScope), whose
// flag a signal handler may raise: the next interruption point on any thread
// working for that computation (the thread pool passes the signal on to its
// workers) throws StopRequested, and the caller, back with the lock, runs the
// handlers. The first interruption point of the computation calls the
// signal's `watch` once, so that calls too short to reach one pay nothing
// for being watched.
//
// Only code that owns everything it has built may hold interruption points:
// the throw unwinds through it, so it must be RAII and must not leave an
// object half-changed. Stateless functions qualify, and so do functions that
// only read an instance; methods that change an instance do not use them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvela {

/// Called every kCheckInterval units of work; throws to abandon the work.
/// It may be called on any thread, with or without the interpreter lock.
using InterruptHook = void (*)();

/// Installs the hook for the whole process (null removes it).
void set_interrupt_hook(InterruptHook hook) noexcept;

/// Thrown at an interruption point once the thread's stop signal is raised.
struct StopRequested {};

/// Stops a computation that runs without the interpreter lock.
struct StopSignal {
    /// Raised (from a signal handler, say) to stop the computation.
    std::atomic<bool> raised{false};
    /// Set by the first interruption point, which then calls `watch`.
    std::atomic<bool> watched{false};
    /// Starts whatever raises the flag; may be null.
    void (*watch)() = nullptr;
};

/// The stop signal the interruption points of this thread answer (or null).
StopSignal* stop_signal() noexcept;

/// Makes `signal` this thread's stop signal for the life of the scope.
class StopSignalScope {
public:
    explicit StopSignalScope(StopSignal* signal) noexcept;
    ~StopSignalScope();
    StopSignalScope(const StopSignalScope&) = delete;
    StopSignalScope& operator=(const StopSignalScope&) = delete;

private:
    StopSignal* previous_;
};

/// Throws StopRequested when the stop signal is raised, then calls the hook,
/// if any: what an interruption point does once its interval is used up.
void check_interrupt();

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
    /// Runs check_interrupt(); returns the next interval. Static, so the
    /// countdown never escapes and can live in a register.
    static std::uint64_t expire();

    std::uint64_t left_ = kCheckInterval;
};

/// The calling thread's own countdown, restarted by each StopSignalScope.
InterruptCountdown& thread_countdown() noexcept;

/// An interruption point on the thread's countdown: for steps that are each
/// a task of their own (a task of a parallel loop, say).
inline void interruption_point(std::uint64_t work) { thread_countdown().interruption_point(work); }

/// A countdown for one task of a parallel loop that continues the thread's:
/// work adds up across the tasks a thread runs, so that many short tasks
/// still reach their interruption points. Counts in a local copy (a task's
/// hot loop never touches thread-local storage) and hands it back at the end.
class TaskCountdown : public InterruptCountdown {
public:
    TaskCountdown() noexcept : InterruptCountdown(thread_countdown()) {}
    ~TaskCountdown() { thread_countdown() = *this; }
    TaskCountdown(const TaskCountdown&) = delete;
    TaskCountdown& operator=(const TaskCountdown&) = delete;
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
