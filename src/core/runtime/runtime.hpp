#pragma once
// The async runtime: a few task threads running an io_context, a pool for blocking jobs, and tasks
// with abort handles. Every task runs on its own strand, so a task's code never runs on two threads at
// once and an abort reaches it on its own executor.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

// Asio's allocation functions must be the same in every object file (see CMakeLists.txt).
#if defined(__GLIBCXX__) && !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "build with ASIO_HAS_STD_ALIGNED_ALLOC=1 (zbc_core's compile definitions)"
#endif

#include "core/base/timings.hpp"
#include "core/runtime/awaitable.hpp"
#include "core/runtime/this_job.hpp"

namespace zbc {

// A one-shot signal: fired once from any thread, then awaited by any number of tasks, each on its own
// strand, and by threads that are not task threads. Copies share one signal. A waiting task waits on a
// timer on its own executor that the fire cancels there, rather than on a channel: Asio 1.22's channels
// can be left broken by a receive that was cancelled, and a later send then fails or touches a freed
// waiter. A wait holds the signal, so the other copies may go while it waits.
class Signal {
public:
    Signal();
    // Wakes every waiter and lets every later wait return at once; a second fire changes nothing.
    void fire() const;
    [[nodiscard]] bool fired() const;
    // How many tasks wait on it now.
    [[nodiscard]] std::size_t waiting() const;
    // True once fired; false when the waiting task was aborted first (it then ends at its next wait).
    [[nodiscard]] Awaitable<bool> wait() const { return wait_on(state_); }
    // Waits on a thread that is not a task thread (the UI thread, a test).
    void wait_blocking() const;
    // The same, for at most `limit`; true when fired.
    [[nodiscard]] bool wait_blocking(Millis limit) const;

private:
    struct State;
    static Awaitable<bool> wait_on(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

// The handle of one spawned task. Copies share the task; dropping every copy does not stop it.
class Task {
public:
    Task() = default;
    // Stops the task at its next wait. Safe from any thread, also before the task first ran.
    void abort() const;
    [[nodiscard]] bool done() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }
    // Waits for the task to end, without blocking a task thread.
    [[nodiscard]] Awaitable<void> join() const { return join_on(state_); }
    // Waits on a thread that is not a task thread (the UI thread, a test).
    void join_blocking() const;

private:
    friend class Runtime;
    struct State;
    static Awaitable<void> join_on(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

// The pool for blocking jobs: `most` threads, started by the first job, so that a run that blocks on
// nothing (the command line, a headless start with nothing stored) starts none: starting eight threads
// was a third of a headless start's time to its first answer.
class BlockingPool {
public:
    explicit BlockingPool(unsigned most) : most_(std::max(1u, most)) {}
    ~BlockingPool() { join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a thread of the pool. Once join() began, only the pool's own jobs still post: one
    // posted from outside then may never run (it goes with the pool), as with a stopped asio pool.
    void post(std::move_only_function<void()> job);
    // Runs every job posted so far (and those they post) to its end, then ends the threads.
    void join();
    // The threads started so far.
    [[nodiscard]] std::size_t threads() const;
    // Whether the calling thread is one of this pool's.
    [[nodiscard]] bool running_in_this_thread() const;

private:
    void work();
    const unsigned most_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool closing_ = false;
};

class Runtime {
public:
    explicit Runtime(unsigned task_threads = 4, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return ctx_; }
    // The one pool for blocking jobs, service calls among them.
    BlockingPool& pool() { return pool_; }

    // Starts `body` on a new strand. The function is called on that strand, so nothing it captures by
    // reference is read before the task runs.
    Task spawn(std::function<Awaitable<void>()> body);

    // Runs a task to its end from a thread that is not a task thread, and gives its value.
    template <class T>
    T run_sync(std::function<Awaitable<T>()> body) {
        // A promise set by a plain completion: asio::use_future would complete through the system
        // executor, whose first use starts a pool of twice as many threads as there are cores.
        auto done = std::make_shared<std::promise<T>>();
        auto result = done->get_future();
        asio::co_spawn(asio::make_strand(ctx_), [body = std::move(body)]() -> Awaitable<T> { co_return co_await body(); },
                       [done](const std::exception_ptr& e, auto... value) {
                           if (e) done->set_exception(e);
                           else done->set_value(std::move(value)...);
                       });
        return result.get();
    }

    // Set once the runtime shuts down, after its tasks stopped: blocking jobs that may run long (service
    // calls) read it to end early, since shutdown waits for them.
    [[nodiscard]] const std::atomic<bool>& closing() const { return closing_; }
    // The same news for a job that waits in poll(): this descriptor hangs up when `closing` is set.
    [[nodiscard]] int closing_fd() const { return closing_read_; }

    // The runtime whose io_context runs `ex`, for code that holds only its executor.
    static Runtime& of(const asio::any_io_executor& ex);

    // Stops the io_context and joins every thread: tasks still waiting are destroyed where they wait.
    // Blocking jobs still running are told `closing` and waited for while strands and timers still work.
    void shutdown();

private:
    class Registration;
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool pool_;
    std::vector<std::thread> threads_;
    std::atomic<bool> closing_{false};
    int closing_read_ = -1, closing_write_ = -1;
    std::once_flag shut_;
};


namespace detail {
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}

// A blocking job already posted to the pool; `wait()` gives its value without holding a task thread.
// When the waiting task is aborted, it ends at once; the job finishes on its own and its result is
// dropped. An exception thrown by the job is rethrown by `wait()`.
//
// Always name it before awaiting:   auto job = blocking(pool, [..] { ... });   T v = co_await job.wait();
// GCC 12 gives a lambda or a braced aggregate that is created inside a `co_await` expression two
// different places in the coroutine frame (it fills one and moves from the other), so
// `co_await f([..] {...})` or `co_await f(Struct{...})` silently corrupts what was captured. `wait()`
// on a temporary does not compile, which keeps `blocking` out of that trap; elsewhere, bind such
// temporaries to a named local before the `co_await`.
template <class R>
class Pending {
public:
    using Value = detail::Stored<R>;
    struct Outcome {
        std::mutex m;
        std::exception_ptr error;
        std::optional<Value> value;
    };

    Pending(std::shared_ptr<Outcome> outcome, Signal done) : outcome_(std::move(outcome)), done_(std::move(done)) {}

    Awaitable<R> wait() & {
        const bool done = co_await done_.wait();  // named, not awaited inside the `if` (see Task::join_on)
        if (!done) throw asio::system_error(asio::error::operation_aborted);
        std::lock_guard lock(outcome_->m);
        if (outcome_->error) std::rethrow_exception(outcome_->error);
        if constexpr (std::is_void_v<R>) co_return;
        else {
            // A job that did not throw always left a value.
            std::optional<Value>& value = outcome_->value;
            if (!value.has_value()) throw std::logic_error("a blocking job left no value");
            co_return std::move(*value);
        }
    }
    Awaitable<R> wait() && = delete;

private:
    std::shared_ptr<Outcome> outcome_;
    Signal done_;
};

template <class F>
[[nodiscard]] Pending<std::invoke_result_t<F>> blocking(BlockingPool& pool, F job) {
    using R = std::invoke_result_t<F>;
    using P = Pending<R>;
    auto outcome = std::make_shared<typename P::Outcome>();
    Signal done;
    pool.post([outcome, done, job = std::move(job)]() mutable {
        std::exception_ptr error;
        std::optional<typename P::Value> value;
        try {
            if constexpr (std::is_void_v<R>) {
                job();
                value.emplace();
            } else {
                value.emplace(job());
            }
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(outcome->m);
            outcome->error = error;
            outcome->value = std::move(value);
        }
        done.fire();
    });
    return P(std::move(outcome), std::move(done));
}

// On the runtime's pool, with `this_job` telling the job when the runtime is closing: a job that waits
// on a socket ends then instead of holding shutdown for its own limits.
template <class F>
[[nodiscard]] Pending<std::invoke_result_t<F>> blocking(Runtime& runtime, F job) {
    return blocking(runtime.pool(), [&runtime, job = std::move(job)]() mutable {
        this_job::Scope scope(runtime);
        return job();
    });
}

// Waits `d` on the task's executor; an abort ends the wait (and the task) at once.
Awaitable<void> sleep_for(Millis d);

}  // namespace zbc
