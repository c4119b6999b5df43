// The process's pool of native threads for kernels that split their work.
//
// A kernel cuts its work into tasks whose bounds depend on the data alone,
// never on the number of threads, and each task writes only its own output;
// results are therefore identical for every thread count. parallel_for runs
// the tasks on the pool's workers and on the calling thread, and returns when
// all are done. One loop runs at a time: a loop started while another runs
// (from a second thread, or from inside a task) runs its tasks on its caller.
// Workers start on first use and live for the process; a forked child starts
// with a fresh pool. During a loop the workers answer the caller's stop signal
// at their interruption points (common/interrupt.hpp).
#pragma once

#include <cstddef>
#include <type_traits>

namespace orvela {

/// Threads a parallel loop uses, the caller included (at least 1). Defaults
/// to the number of hardware threads.
std::size_t thread_count() noexcept;

/// Sets the threads parallel loops use, clamped to 1 .. 1024. Waits for a
/// running loop to finish first.
void set_thread_count(std::size_t threads);

namespace detail {
using TaskFn = void (*)(void* context, std::size_t task, std::size_t worker);
void run_parallel(std::size_t tasks, std::size_t workers, TaskFn fn, void* context);
}  // namespace detail

/// Calls task(i, worker) for every i in [0, tasks), spread over at most
/// `workers` threads (a thread_count() read by the caller, who sizes its
/// per-thread scratch with it); `worker` is below `workers` and tells the
/// threads apart. If tasks throw, the exception of the lowest failing task is
/// rethrown after the loop; tasks above it may have been skipped.
template <class Task>
void parallel_for(std::size_t tasks, std::size_t workers, Task&& task) {
    if (tasks == 0) return;
    if (tasks == 1 || workers <= 1) {
        for (std::size_t i = 0; i < tasks; ++i) task(i, std::size_t{0});
        return;
    }
    using T = std::remove_reference_t<Task>;
    detail::run_parallel(
        tasks, workers,
        [](void* context, std::size_t i, std::size_t worker) { (*static_cast<T*>(context))(i, worker); },
        const_cast<void*>(static_cast<const void*>(&task)));
}

/// Number of tasks of about `grain` items each over `items` (at least 1).
constexpr std::size_t task_count(std::size_t items, std::size_t grain) noexcept {
    return items == 0 ? 1 : (items + grain - 1) / grain;
}

}  // namespace orvela
