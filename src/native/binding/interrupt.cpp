// The interrupt hook of the kernels' interruption points, and the SIGINT
// watch of kernels that run without the interpreter lock.
//
// With the lock, the hook runs the interpreter's pending signal handlers. A
// handler that raises (SIGINT's default one raises KeyboardInterrupt) leaves
// its exception set; the hook then throws PythonError, the kernel unwinds,
// and the entry returns NULL with that exception. Without the lock the hook
// does nothing: such a kernel answers its stop signal (see interrupt.hpp).

#include "binding/interrupt.hpp"

#include <atomic>
#include <csignal>

#include "binding/python.hpp"

#if defined(__linux__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace orvela::binding {
namespace {

/// Whether the calling thread holds the interpreter lock. Asked from any
/// thread, also from the pool's workers, which have no thread state.
bool holds_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* const current = PyThreadState_GetUnchecked();
#else
    PyThreadState* const current = _PyThreadState_UncheckedGet();
#endif
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

/// Runs pending signal handlers when the thread holds the lock; throws
/// PythonError when one of them raised.
void raise_pending_signals() {
    if (holds_lock() && PyErr_CheckSignals() < 0) throw PythonError{};
}

[[maybe_unused]] const bool hook_installed = (set_interrupt_hook(&raise_pending_signals), true);

#if defined(SA_SIGINFO) && (defined(__linux__) || defined(__APPLE__))

/// Whether the calling thread is the process's first thread, the one that
/// runs signal handlers in an interpreter started the usual way. Learnt once
/// per thread; a forked child's only thread is its first.
thread_local int first_thread = -1;

bool on_first_thread() noexcept {
    if (first_thread < 0) {
#if defined(__linux__)
        first_thread = syscall(SYS_gettid) == getpid() ? 1 : 0;
#else
        first_thread = pthread_main_np() != 0 ? 1 : 0;
#endif
    }
    return first_thread == 1;
}

[[maybe_unused]] const bool fork_handled =
    (pthread_atfork(nullptr, nullptr, [] { first_thread = -1; }), true);

/// The stop signal of the main thread's released calls (one at a time),
/// raised by our handler and reset when a call starts. Static, so that a
/// handler running on another thread as a call ends never writes to freed
/// memory.
StopSignal main_call_signal;
static_assert(std::atomic<bool>::is_always_lock_free, "raised from a signal handler");

/// The handler ours passes SIGINT on to. Written only while ours is not
/// installed.
struct sigaction chained_action {};

extern "C" void on_sigint(int signum, siginfo_t* info, void* context) {
    main_call_signal.raised.store(true, std::memory_order_relaxed);
    if ((chained_action.sa_flags & SA_SIGINFO) != 0) {
        chained_action.sa_sigaction(signum, info, context);
    } else if (chained_action.sa_handler != SIG_DFL && chained_action.sa_handler != SIG_IGN) {
        chained_action.sa_handler(signum);
    }
}

bool is_ours(const struct sigaction& action) noexcept {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_sigint;
}

/// Whether `action` runs a function (rather than the default or ignoring).
bool runs_a_function(const struct sigaction& action) noexcept {
    if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != nullptr;
}

/// Puts our handler in front of SIGINT's, unless it is there already or
/// SIGINT takes its default action or is ignored (both left as they are).
/// Called from a released kernel's first interruption point, on any thread.
void chain_sigint() noexcept {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || is_ours(current) || !runs_a_function(current)) return;
    chained_action = current;
    struct sigaction ours = current;
    ours.sa_sigaction = &on_sigint;
    ours.sa_flags = current.sa_flags | SA_SIGINFO;
    sigaction(SIGINT, &ours, nullptr);
}

#endif

}  // namespace

SigintWatch::SigintWatch() noexcept {
#if defined(SA_SIGINFO) && (defined(__linux__) || defined(__APPLE__))
    // Only the main thread of the main interpreter runs signal handlers.
    if (!on_first_thread() || PyInterpreterState_Get() != PyInterpreterState_Main()) return;
    main_call_signal.watch = &chain_sigint;
    main_call_signal.watched.store(false, std::memory_order_relaxed);
    main_call_signal.raised.store(false, std::memory_order_relaxed);
    scope_.emplace(&main_call_signal);
#endif
}

}  // namespace orvela::binding
