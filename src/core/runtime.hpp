#pragma once
// The async runtime: a few task threads running an io_context, a pool for blocking jobs, and tasks
// with abort handles. Every task runs on its own strand, so a task's code never runs on two threads at
// once and an abort reaches it on its own executor.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "timings.hpp"

namespace zbc {

template <class T = void>
using Awaitable = asio::awaitable<T>;

// The handle of one spawned task. Copies share the task; dropping every copy does not stop it.
class Task {
public:
    Task() = default;
    // Stops the task at its next wait. Safe from any thread, also before the task first ran.
    void abort() const;
    [[nodiscard]] bool done() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }
    // Waits for the task to end, without blocking a task thread.
    [[nodiscard]] Awaitable<void> join() const;
    // Waits on a thread that is not a task thread (the UI thread, a test).
    void join_blocking() const;

private:
    friend class Runtime;
    struct State;
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    explicit Runtime(unsigned task_threads = 4, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return ctx_; }
    asio::thread_pool& pool() { return pool_; }

    // Starts `body` on a new strand. The function is called on that strand, so nothing it captures by
    // reference is read before the task runs.
    Task spawn(std::function<Awaitable<void>()> body);

    // Runs a task to its end from a thread that is not a task thread, and gives its value.
    template <class T>
    T run_sync(std::function<Awaitable<T>()> body) {
        auto strand = asio::make_strand(ctx_);
        return asio::co_spawn(strand, [body = std::move(body)]() -> Awaitable<T> { co_return co_await body(); },
                              asio::use_future)
            .get();
    }

    // Stops the io_context and joins every thread: tasks still waiting are destroyed where they wait.
    void shutdown();

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool pool_;
    std::vector<std::thread> threads_;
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
    using Channel =
        asio::experimental::concurrent_channel<void(asio::error_code, std::exception_ptr, std::optional<Value>)>;

    explicit Pending(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

    Awaitable<R> wait() & {
        auto [error, value] = co_await channel_->async_receive(asio::use_awaitable);
        if (error) std::rethrow_exception(error);
        if constexpr (std::is_void_v<R>) co_return;
        else co_return std::move(*value);
    }
    Awaitable<R> wait() && = delete;

private:
    std::shared_ptr<Channel> channel_;
};

template <class F>
[[nodiscard]] Pending<std::invoke_result_t<F>> blocking(asio::thread_pool& pool, F job) {
    using R = std::invoke_result_t<F>;
    using P = Pending<R>;
    auto channel = std::make_shared<typename P::Channel>(pool.get_executor(), 1);
    asio::post(pool, [channel, job = std::move(job)]() mutable {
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
        channel->try_send(asio::error_code{}, error, std::move(value));
    });
    return P(std::move(channel));
}

// Waits `d` on the task's executor; an abort ends the wait (and the task) at once.
Awaitable<void> sleep_for(Millis d);

}  // namespace zbc
