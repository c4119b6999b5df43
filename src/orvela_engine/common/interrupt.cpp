/*
 * Holds the process-wide hook that an expired countdown calls.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace orvela {
namespace {
// Constant-initialised, so a hook installed by another file's static initialiser is not
// overwritten.
std::atomic<InterruptHook> installed_hook{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept {
    installed_hook.store(hook, std::memory_order_relaxed);
}

std::uint64_t InterruptCountdown::expire() {
    if (const InterruptHook hook = installed_hook.load(std::memory_order_relaxed)) hook();
    return kCheckInterval;
}

}  // namespace orvela
