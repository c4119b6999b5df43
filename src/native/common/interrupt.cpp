/*
 * Holds the process-wide hook and, for each thread, its current stop signal and countdown. A
 * countdown that runs out lands in check_interrupt(), which answers the signal first and the hook
 * second; either may abandon the computation by throwing.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace orvela {
namespace {
std::atomic<InterruptHook> installed_hook{nullptr};
thread_local StopSignal* thread_stop_signal = nullptr;
/// The thread's countdown (thread_countdown()), restarted by each stop scope:
/// a computation's work is counted from its start.
thread_local InterruptCountdown this_thread_countdown;
}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept {
    installed_hook.store(hook, std::memory_order_relaxed);
}

StopSignal* stop_signal() noexcept { return thread_stop_signal; }

StopSignalScope::StopSignalScope(StopSignal* signal) noexcept : previous_(thread_stop_signal) {
    thread_stop_signal = signal;
    this_thread_countdown = InterruptCountdown{};
}

StopSignalScope::~StopSignalScope() { thread_stop_signal = previous_; }

void check_interrupt() {
    if (StopSignal* const signal = thread_stop_signal) {
        // The load spares later calls the costlier exchange; the exchange lets just one of several
        // threads sharing the signal see false and call watch.
        if (!signal->watched.load(std::memory_order_relaxed) && !signal->watched.exchange(true) &&
            signal->watch != nullptr) {
            signal->watch();
        }
        if (signal->raised.load(std::memory_order_relaxed)) throw StopRequested{};
    }
    if (const InterruptHook hook = installed_hook.load(std::memory_order_relaxed)) hook();
}

InterruptCountdown& thread_countdown() noexcept { return this_thread_countdown; }

// If the check throws, the assignment in interruption_point() is skipped and left_ keeps its old
// value.
std::uint64_t InterruptCountdown::expire() {
    check_interrupt();
    return kCheckInterval;
}

}  // namespace orvela
