#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace zbc {
namespace {

using namespace std::chrono_literals;

// A gate a blocking job waits at (std::future's waits are invisible to the thread sanitizer).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST(Runtime, AbortBeforeTheFirstRunIsNotLost) {
    Runtime rt(1, 1);
    for (int i = 0; i < 200; ++i) {
        std::atomic<bool> passed_wait{false};
        Task t = rt.spawn([&]() -> Awaitable<void> {
            co_await sleep_for(10s);
            passed_wait = true;
        });
        t.abort();
        t.join_blocking();
        EXPECT_FALSE(passed_wait);
        EXPECT_TRUE(t.done());
    }
}

TEST(Runtime, AbortEndsAWaitForABlockingJobAtOnceAndDropsItsResult) {
    Runtime rt(1, 1);
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> got_result{false};
    std::atomic<bool> job_ran{false};
    Task t = rt.spawn([&]() -> Awaitable<void> {
        auto job = blocking(rt.pool(), [&, gate] {
            gate->wait();
            job_ran = true;
            return 7;
        });
        int v = co_await job.wait();
        got_result = v == 7;
    });
    std::this_thread::sleep_for(20ms);
    t.abort();
    t.join_blocking();  // does not wait for the job
    EXPECT_FALSE(job_ran);
    gate->release();
    rt.shutdown();  // the job finishes; its result goes nowhere
    EXPECT_TRUE(job_ran);
    EXPECT_FALSE(got_result);
}

TEST(Runtime, BlockingJobsLeaveTheTaskThreadFree) {
    Runtime rt(1, 2);
    auto gate = std::make_shared<Gate>();
    Task slow = rt.spawn([&]() -> Awaitable<void> {
        auto job = blocking(rt.pool(), [gate] { gate->wait(); });
        co_await job.wait();
    });
    // With the only task thread free, another task finishes while the job still blocks.
    int v = rt.run_sync<int>([]() -> Awaitable<int> {
        co_await sleep_for(1ms);
        co_return 5;
    });
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(slow.done());
    gate->release();
    slow.join_blocking();
}

// A job's captures arrive intact and are released exactly once, also when its waiter is aborted
// (the compiler fault that `Pending::wait() &` keeps away from).
TEST(Runtime, AJobsCapturesAreReleasedOnceWhenItsWaiterIsAborted) {
    auto shared = std::make_shared<int>(42);
    {
        Runtime rt(1, 1);
        auto gate = std::make_shared<Gate>();
        std::atomic<int> seen{0};
        Task t = rt.spawn([&]() -> Awaitable<void> {
            auto job = blocking(rt.pool(), [&seen, gate, shared] {
                gate->wait();
                seen = *shared;
            });
            co_await job.wait();
        });
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(shared.use_count(), 2);
        t.abort();
        t.join_blocking();
        EXPECT_EQ(shared.use_count(), 2);  // the running job still holds its copy
        gate->release();
        rt.shutdown();
        EXPECT_EQ(seen, 42);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Runtime, BlockingRethrowsAndJoinWaitsForTheEnd) {
    Runtime rt(2, 1);
    auto r = rt.run_sync<std::string>([&]() -> Awaitable<std::string> {
        try {
            auto job = blocking(rt.pool(), []() -> int { throw std::runtime_error("boom"); });
            co_await job.wait();
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        co_return std::string("no throw");
    });
    EXPECT_EQ(r, "boom");

    Task worker = rt.spawn([]() -> Awaitable<void> { co_await sleep_for(30ms); });
    auto start = std::chrono::steady_clock::now();
    rt.run_sync<void>([worker]() -> Awaitable<void> { co_await worker.join(); });
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    EXPECT_TRUE(worker.done());
}

}  // namespace
}  // namespace zbc
