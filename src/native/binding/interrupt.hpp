// Ctrl-C for kernels that run with the interpreter lock released.
//
// Signal handlers run only on the main thread, with the lock. A kernel that
// has let go of the lock is therefore given a stop signal instead (see
// common/interrupt.hpp). When such a kernel runs on the main thread and
// reaches its first interruption point, a SIGINT handler of ours is put in
// front of the interpreter's (once; it stays there, passing every signal on,
// until something else replaces it): it raises the main thread's stop flag. The
// kernel leaves at its next interruption point (StopRequested), the entry
// takes the lock back and runs the pending handlers. A handler that raises
// ends the call with its exception; one that returns lets the call start
// over, which gives the exact result because such kernels change nothing.
#pragma once

#include <optional>

#include "common/interrupt.hpp"

namespace orvela::binding {

/// Watches for SIGINT for its life, when the calling thread is the main
/// thread of the main interpreter. Built and destroyed with the lock held.
class SigintWatch {
public:
    SigintWatch() noexcept;
    SigintWatch(const SigintWatch&) = delete;
    SigintWatch& operator=(const SigintWatch&) = delete;

private:
    std::optional<StopSignalScope> scope_;
};

}  // namespace orvela::binding
