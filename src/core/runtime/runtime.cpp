#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <unistd.h>

namespace zbc {

// ---- Signal ----

struct Signal::State {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> fired{false};
    // The timers of the tasks waiting now, each on its task's strand. Held weakly: a task destroyed
    // where it waits (at shutdown) takes its timer along, and the list never keeps one past its
    // io_context.
    std::vector<std::weak_ptr<asio::steady_timer>> waiting;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::fire() const {
    std::vector<std::weak_ptr<asio::steady_timer>> wake;
    {
        std::lock_guard lock(state_->m);
        if (state_->fired.exchange(true)) return;
        wake.swap(state_->waiting);
    }
    state_->cv.notify_all();
    // A timer belongs to its waiter's strand: cancel it there. The posted copy keeps it alive.
    for (const auto& w : wake)
        if (auto timer = w.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

bool Signal::fired() const { return state_->fired.load(); }

std::size_t Signal::waiting() const {
    std::lock_guard lock(state_->m);
    return static_cast<std::size_t>(std::count_if(state_->waiting.begin(), state_->waiting.end(),
                                                   [](const auto& w) { return !w.expired(); }));
}

void Signal::wait_blocking() const {
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->fired.load(); });
}

bool Signal::wait_blocking(Millis limit) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, limit, [&] { return state_->fired.load(); });
}

Awaitable<bool> Signal::wait_on(std::shared_ptr<State> s) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(s->m);
        if (s->fired.load()) co_return true;
        std::erase_if(s->waiting, [](const auto& w) { return w.expired(); });
        s->waiting.push_back(timer);
    }
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(s->m);
    // Gone already when fired; still listed when this waiter was aborted.
    std::erase_if(s->waiting, [&](const auto& w) { return w.expired() || w.lock() == timer; });
    co_return s->fired.load();
}

// ---- Task ----

struct Task::State {
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
    Signal ended;
};

void Task::abort() const {
    if (!state_) return;
    state_->aborted = true;
    asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::all); });
}

bool Task::done() const { return !state_ || state_->ended.fired(); }

Awaitable<void> Task::join_on(std::shared_ptr<State> s) {
    if (!s) co_return;
    // Named first: with the `co_await` inside the `if` before a throw, GCC 12 gave this coroutine's
    // start and its body two different frame layouts.
    const bool ended = co_await s->ended.wait();
    if (!ended) throw asio::system_error(asio::error::operation_aborted);
}

void Task::join_blocking() const {
    if (state_) state_->ended.wait_blocking();
}

// ---- BlockingPool ----

namespace {
thread_local const BlockingPool* this_pool = nullptr;
}

void BlockingPool::post(std::move_only_function<void()> job) {
    std::unique_lock lock(m_);
    jobs_.push_back(std::move(job));
    // All at once, so that the count stays what it is for the rest of the run.
    if (!closing_ && threads_.empty())
        for (unsigned i = 0; i < most_; ++i) threads_.emplace_back([this] { work(); });
    lock.unlock();
    cv_.notify_one();
}

void BlockingPool::work() {
    this_pool = this;
    std::unique_lock lock(m_);
    while (true) {
        cv_.wait(lock, [this] { return !jobs_.empty() || closing_; });
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the next wait
        lock.lock();
    }
}

void BlockingPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        closing_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

bool BlockingPool::running_in_this_thread() const { return this_pool == this; }

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(m_);
    return threads_.size();
}

// ---- Runtime ----

// Ties the io_context to its runtime, for code that holds only an executor.
class Runtime::Registration : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit Registration(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    Runtime* runtime = nullptr;  // set once, before any task runs

private:
    void shutdown() override {}
};

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(ctx_)), pool_(blocking_threads) {
    int ends[2];
    if (::pipe(ends) == 0) {
        for (int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        closing_read_ = ends[0];
        closing_write_ = ends[1];
    }
    asio::use_service<Registration>(ctx_).runtime = this;
    for (unsigned i = 0; i < task_threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
    shutdown();
    if (closing_read_ >= 0) ::close(closing_read_);
}

Runtime& Runtime::of(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    Runtime* r = asio::has_service<Registration>(ctx) ? asio::use_service<Registration>(ctx).runtime : nullptr;
    if (r == nullptr) throw std::logic_error("this executor is not a runtime's");
    return *r;
}

void Runtime::shutdown() {
    std::call_once(shut_, [this] {
        work_.reset();
        ctx_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        // The io_context, and with it every strand and timer a job answers through, outlives this join.
        closing_ = true;
        if (closing_write_ >= 0) ::close(closing_write_);  // the read end hangs up for every poll
        closing_write_ = -1;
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
        asio::bind_cancellation_slot(state->signal.slot(), [state](const std::exception_ptr&) { state->ended.fire(); }));
    return task;
}

namespace this_job {

namespace {
thread_local const Runtime* current = nullptr;
}

bool closing() { return current != nullptr && current->closing().load(); }
int closing_fd() { return current != nullptr ? current->closing_fd() : -1; }

Scope::Scope(const Runtime& r) : outer_(current) { current = &r; }
Scope::~Scope() { current = outer_; }

}  // namespace this_job

Awaitable<void> sleep_for(Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zbc
