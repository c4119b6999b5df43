#include "common/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <limits.h>
#include <pthread.h>

#include "common/interrupt.hpp"

namespace orvela {
namespace {

/// More threads than this are never started, whatever is asked.
constexpr std::size_t kMaxThreads = 1024;

/// Stack of a worker. Tasks keep their data on the heap, so a small stack
/// serves, and address space (which RLIMIT_AS bounds) is left to data: the
/// system's default of 8 MiB per thread is 8 GiB of it for 1024 workers.
constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

/// Memory a starting worker must be able to allocate to stay.
constexpr std::size_t kStartRoom = std::size_t{1} << 16;

/// Gives the calling thread its thread-local data now. The C++ runtime sets
/// up a thread's exception state at its first throw, and the system
/// allocates a loaded library's thread-local block at its first use; if that
/// came first when memory had run out (a task's std::bad_alloc), the process
/// would end ("cannot allocate memory for thread-local data") instead of the
/// call raising MemoryError. A worker does both as it starts.
void prepare_thread() noexcept {
    try {
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    // This library's block: every thread_local of it lives there.
    static_cast<void>(stop_signal());
    static_cast<void>(thread_countdown());
}

std::size_t hardware_threads() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

/// Workers wait for a new generation; each loop is one generation, in which
/// the caller and the first `helpers_` workers take tasks from a shared
/// counter. Signals stay with the interpreter's threads.
class Pool {
public:
    explicit Pool(std::size_t threads) : threads_(threads) {}

    std::size_t threads() const noexcept { return threads_.load(std::memory_order_relaxed); }

    void set_threads(std::size_t threads) {
        const std::lock_guard job(job_mutex_);
        threads_.store(std::clamp<std::size_t>(threads, 1, kMaxThreads), std::memory_order_relaxed);
    }

    void run(std::size_t tasks, std::size_t workers, detail::TaskFn fn, void* context) {
        std::unique_lock job(job_mutex_, std::try_to_lock);
        std::size_t helpers = std::min({workers, threads(), tasks}) - 1;
        if (!job.owns_lock() || helpers == 0) {
            // Busy with another loop (or nothing to share): the caller does it all.
            run_inline(tasks, fn, context);
            return;
        }
        {
            std::unique_lock lock(mutex_);
            helpers = start_workers(helpers, lock);
            if (helpers == 0) {
                // No thread could be started: the caller does it all.
                lock.unlock();
                job.unlock();
                run_inline(tasks, fn, context);
                return;
            }
            fn_ = fn;
            context_ = context;
            stop_ = stop_signal();
            tasks_ = tasks;
            next_.store(0, std::memory_order_relaxed);
            failed_at_.store(tasks, std::memory_order_relaxed);
            error_ = nullptr;
            helpers_ = helpers;
            busy_ = helpers;
            ++generation_;
        }
        wake_.notify_all();
        work(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        if (error_) {
            std::exception_ptr error = std::move(error_);
            error_ = nullptr;
            std::rethrow_exception(error);
        }
    }

private:
    static void run_inline(std::size_t tasks, detail::TaskFn fn, void* context) {
        for (std::size_t i = 0; i < tasks; ++i) fn(context, i, 0);
    }

    /// Starts workers up to `count` and returns how many there are, at most
    /// `count`: a thread the system refuses leaves the loop with fewer
    /// helpers, not failing. Called with mutex_ held (by `lock`).
    std::size_t start_workers(std::size_t count, std::unique_lock<std::mutex>& lock) noexcept {
        while (workers_ < count && start_worker(workers_ + 1, lock)) ++workers_;
        return std::min(count, workers_);
    }

    /// What a starting worker is given, and tells its starter (under mutex_).
    struct WorkerStart {
        Pool* pool;
        std::size_t index;
        std::uint64_t seen;
        enum class State { starting, ready, failed } state = State::starting;
    };

    /// Starts worker `index` (detached: workers live for the process), with
    /// every signal blocked from its first instruction on, and waits until it
    /// has its thread-local data: no task of the loop runs meanwhile, so the
    /// memory it needs is not taken by the tasks of the loop that starts it.
    bool start_worker(std::size_t index, std::unique_lock<std::mutex>& lock) noexcept {
        WorkerStart start{this, index, generation_};
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, std::max<std::size_t>(kWorkerStack, PTHREAD_STACK_MIN));
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        pthread_t thread;
        const bool created = pthread_create(&thread, &attr, &worker_main, &start) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attr);
        if (!created) return false;
        started_.wait(lock, [&] { return start.state != WorkerStart::State::starting; });
        return start.state == WorkerStart::State::ready;
    }

    static void* worker_main(void* context) noexcept {
        auto* start = static_cast<WorkerStart*>(context);
        Pool* const pool = start->pool;
        const std::size_t index = start->index;
        const std::uint64_t seen = start->seen;
        // The thread-local blocks are small, but allocated in a way whose
        // failure ends the process: a thread that cannot have this much
        // stops here instead.
        void* volatile probe = std::malloc(kStartRoom);  // volatile: the call stays
        const bool room = probe != nullptr;
        std::free(probe);
        if (room) prepare_thread();
        std::unique_lock lock(pool->mutex_);
        start->state = room ? WorkerStart::State::ready : WorkerStart::State::failed;
        pool->started_.notify_all();  // `start` is gone from here on
        if (room) pool->worker_loop(index, seen, lock);
        return nullptr;
    }

    /// Runs the loops of the generations after `seen` for good; called with
    /// mutex_ held (by `lock`).
    [[noreturn]] void worker_loop(std::size_t index, std::uint64_t seen,
                                  std::unique_lock<std::mutex>& lock) noexcept {
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (index > helpers_) continue;
            lock.unlock();
            {
                // The workers answer the caller's stop signal.
                const StopSignalScope scope(stop_);
                work(index);
            }
            lock.lock();
            if (--busy_ == 0) done_.notify_all();
        }
    }

    /// Takes tasks until none is left; tasks above a failed one are skipped.
    void work(std::size_t worker) noexcept {
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks_) return;
            if (i > failed_at_.load(std::memory_order_relaxed)) continue;
            try {
                fn_(context_, i, worker);
            } catch (...) {
                const std::lock_guard lock(mutex_);
                if (i < failed_at_.load(std::memory_order_relaxed)) {
                    failed_at_.store(i, std::memory_order_relaxed);
                    error_ = std::current_exception();
                }
            }
        }
    }

    std::atomic<std::size_t> threads_;
    std::mutex job_mutex_;  // held for a whole loop
    std::mutex mutex_;      // guards the fields below
    std::condition_variable wake_;
    std::condition_variable done_;
    std::condition_variable started_;  // a starting worker is ready or gone
    std::size_t workers_ = 0;  // started, numbered 1 .. workers_
    std::uint64_t generation_ = 0;
    std::size_t helpers_ = 0;
    std::size_t busy_ = 0;
    std::exception_ptr error_;
    // The current loop, fixed before its generation starts.
    detail::TaskFn fn_ = nullptr;
    void* context_ = nullptr;
    StopSignal* stop_ = nullptr;
    std::size_t tasks_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> failed_at_{0};
};

/// The pool lives for the process and is never destroyed: its workers block
/// until exit. A forked child has none of the parent's threads, so it gets a
/// fresh pool and the parent's copy is abandoned untouched.
Pool*& pool() {
    static Pool* instance = [] {
        pthread_atfork(nullptr, nullptr, [] { pool() = new Pool(pool()->threads()); });
        return new Pool(hardware_threads());
    }();
    return instance;
}

}  // namespace

std::size_t thread_count() noexcept { return pool()->threads(); }

void set_thread_count(std::size_t threads) { pool()->set_threads(threads); }

namespace detail {
void run_parallel(std::size_t tasks, std::size_t workers, TaskFn fn, void* context) {
    pool()->run(tasks, workers, fn, context);
}
}  // namespace detail

}  // namespace orvela
