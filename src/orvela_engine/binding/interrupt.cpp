// The interrupt hook of the kernels' interruption points: runs the
// interpreter's pending signal handlers, so Ctrl-C stops a long call.
//
// A handler that raises (SIGINT's default one raises KeyboardInterrupt)
// leaves its exception set; the hook then throws PythonError, the kernel
// unwinds, and the entry returns NULL with that exception. Only the main
// thread runs signal handlers: on any other thread the hook does nothing.

#include "binding/python.hpp"
#include "common/interrupt.hpp"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace orvela::binding {
namespace {

/// Whether the calling thread is the process's first thread, the one that
/// runs signal handlers in an interpreter started the usual way (also in a
/// forked child, whose only thread is its first). Asked only by a thread that
/// has let go of the interpreter lock, which must not take it just to learn
/// that it cannot handle signals.
bool on_first_thread() noexcept {
#if defined(__linux__)
    return syscall(SYS_gettid) == getpid();
#elif defined(__APPLE__)
    return pthread_main_np() != 0;
#else
    return false;  // unknown: only calls that hold the lock are interrupted
#endif
}

/// Runs pending signal handlers; throws PythonError when one of them raised.
void raise_pending_signals() {
    int failed = 0;
    if (PyGILState_Check()) {
        failed = PyErr_CheckSignals();  // returns 0 at once off the main thread
    } else if (on_first_thread()) {
        // A computation that released the lock takes it back for the check.
        const PyGILState_STATE state = PyGILState_Ensure();
        failed = PyErr_CheckSignals();
        PyGILState_Release(state);
    }
    if (failed < 0) throw PythonError{};
}

[[maybe_unused]] const bool hook_installed = (set_interrupt_hook(&raise_pending_signals), true);

}  // namespace
}  // namespace orvela::binding
