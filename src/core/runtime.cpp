#include "runtime.hpp"

namespace zbc {

struct Task::State {
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::vector<std::function<void()>> waiters;

    void finish() {
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(m);
            finished = true;
            wake.swap(waiters);
        }
        cv.notify_all();
        for (auto& w : wake) w();
    }
};

void Task::abort() const {
    if (!state_) return;
    state_->aborted = true;
    asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::all); });
}

bool Task::done() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return state_->finished;
}

void Wakeup::fire() const {
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(state_->m);
        state_->fired = true;
        timer = state_->timer;
    }
    // The timer belongs to the waiter's strand: cancel it there.
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

Awaitable<bool> Wakeup::wait() const {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(state_->m);
        if (state_->fired) co_return true;
        state_->timer = timer;
    }
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(state_->m);
    state_->timer.reset();
    co_return state_->fired;
}

Awaitable<void> Task::join() const {
    if (!state_) co_return;
    Wakeup ended;
    {
        std::lock_guard lock(state_->m);
        if (state_->finished) co_return;
        state_->waiters.emplace_back([ended] { ended.fire(); });
    }
    if (!co_await ended.wait()) throw asio::system_error(asio::error::operation_aborted);
}

void Task::join_blocking() const {
    if (!state_) return;
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->finished; });
}

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(ctx_)), pool_(blocking_threads) {
    for (unsigned i = 0; i < task_threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    std::call_once(shut_, [this] {
        work_.reset();
        ctx_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        pool_.join();
    });
}

Task Runtime::spawn(std::function<Awaitable<void>()> body) {
    Task task;
    task.state_ = std::make_shared<Task::State>(asio::make_strand(ctx_));
    auto state = task.state_;
    asio::co_spawn(
        state->strand,
        [state, body = std::move(body)]() -> Awaitable<void> {
            if (state->aborted) co_return;
            co_await body();
        },
        asio::bind_cancellation_slot(state->signal.slot(), [state](const std::exception_ptr&) { state->finish(); }));
    return task;
}

Awaitable<void> sleep_for(Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zbc
