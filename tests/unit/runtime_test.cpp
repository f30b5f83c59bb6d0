#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace zbc {
namespace {

using namespace std::chrono_literals;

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
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> got_result{false};
    std::atomic<bool> job_ran{false};
    Task t = rt.spawn([&]() -> Awaitable<void> {
        int v = co_await blocking(rt.pool(), [&] {
            gate.wait();
            job_ran = true;
            return 7;
        });
        got_result = v == 7;
    });
    std::this_thread::sleep_for(20ms);
    t.abort();
    t.join_blocking();  // does not wait for the job
    EXPECT_FALSE(job_ran);
    release.set_value();
    EXPECT_FALSE(got_result);
}

TEST(Runtime, BlockingJobsLeaveTheTaskThreadFree) {
    Runtime rt(1, 2);
    std::promise<void> release;
    auto gate = release.get_future().share();
    Task slow = rt.spawn([&]() -> Awaitable<void> { co_await blocking(rt.pool(), [&] { gate.wait(); }); });
    // With the only task thread free, another task finishes while the job still blocks.
    int v = rt.run_sync<int>([]() -> Awaitable<int> {
        co_await sleep_for(1ms);
        co_return 5;
    });
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(slow.done());
    release.set_value();
    slow.join_blocking();
}

TEST(Runtime, BlockingRethrowsAndJoinWaitsForTheEnd) {
    Runtime rt(2, 1);
    auto r = rt.run_sync<std::string>([&]() -> Awaitable<std::string> {
        try {
            co_await blocking(rt.pool(), []() -> int { throw std::runtime_error("boom"); });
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
