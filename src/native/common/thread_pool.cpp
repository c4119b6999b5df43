#include "common/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/interrupt.hpp"

namespace orvela {
namespace {

/// More threads than this are never started, whatever is asked.
constexpr std::size_t kMaxThreads = 1024;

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
            helpers = start_workers(helpers);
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
    /// helpers, not failing. Called with mutex_ held.
    std::size_t start_workers(std::size_t count) noexcept {
        try {
            while (workers_.size() < count) {
                const std::size_t index = workers_.size() + 1;
                workers_.emplace_back([this, index, seen = generation_] { worker_loop(index, seen); });
            }
        } catch (...) {
        }
        return std::min(count, workers_.size());
    }

    void worker_loop(std::size_t index, std::uint64_t seen) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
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
    std::vector<std::thread> workers_;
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
