#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "support/support.hpp"

namespace zbc {
namespace runtime_test {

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

// A runtime that blocks on nothing starts no pool thread; the first job starts them all, and jobs
// queued behind busy threads still run.
TEST(Runtime, ThePoolStartsItsThreadsWithTheFirstJob) {
    Runtime rt(1, 3);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rt.pool().threads(), 0u);

    auto gate = std::make_shared<Gate>();
    std::atomic<int> ran{0};
    std::vector<Task> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.push_back(rt.spawn([&rt, &ran, gate]() -> Awaitable<void> {
            auto job = blocking(rt.pool(), [&ran, gate] {
                gate->wait();
                ++ran;
            });
            co_await job.wait();
        }));
    EXPECT_TRUE(test::eventually([&] { return rt.pool().threads() == 3u; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran, 0);  // three wait at the gate, two in the queue
    gate->release();
    for (const auto& t : tasks) t.join_blocking();
    EXPECT_EQ(ran, 5);
    EXPECT_EQ(rt.pool().threads(), 3u);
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

// The edges of the one wake-up every task, join and blocking job rests on. The fire always comes from
// a thread that is not a task thread, after every task that is to wait is waiting.
TEST(Signal, WakesEveryWaiterOnItsOwnStrandUnlessAborted) {
    struct Case {
        const char* name;
        bool fired_first;  // fired before anyone waits
        int waiters;       // tasks waiting, each on its own strand
        int aborted;       // of them, how many are aborted before the fire
        bool drop_ours;    // the copy they wait on goes while they wait (another fires)
    };
    const Case cases[] = {
        {"fired before anyone waits", true, 3, 0, false},
        {"one waiter", false, 1, 0, false},
        {"many waiters on their own strands", false, 5, 0, false},
        {"an aborted waiter ends at once, the others still wake", false, 3, 1, false},
        {"every waiter aborted, then fired", false, 2, 2, false},
        {"dropped while waited", false, 3, 0, true},
        {"dropped while waited, its waiters aborted", false, 2, 2, true},
    };
    constexpr int most = 5;
    enum : int { Waiting, Fired, Aborted };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.waiters, most);
        Runtime rt(3, 1);
        auto ours = std::make_unique<Signal>();
        Signal firing = *ours;
        if (c.fired_first) firing.fire();
        std::array<std::atomic<int>, most> ends{};
        std::vector<Task> tasks;
        for (int i = 0; i < c.waiters; ++i)
            // Waits on the test's own copy, so a wait that kept reading it after it went would be caught.
            tasks.push_back(rt.spawn([s = ours.get(), &end = ends[static_cast<std::size_t>(i)]]() -> Awaitable<void> {
                end = co_await s->wait() ? Fired : Aborted;
            }));
        if (c.fired_first) {
            for (const auto& t : tasks) t.join_blocking();
        } else {
            ASSERT_TRUE(test::eventually([&] { return firing.waiting() == static_cast<std::size_t>(c.waiters); }));
            if (c.drop_ours) ours.reset();
            for (int i = 0; i < c.aborted; ++i) tasks[static_cast<std::size_t>(i)].abort();
            // Aborted waiters end without the fire, and leave the signal.
            for (int i = 0; i < c.aborted; ++i) tasks[static_cast<std::size_t>(i)].join_blocking();
            EXPECT_EQ(firing.waiting(), static_cast<std::size_t>(c.waiters - c.aborted));
            EXPECT_FALSE(firing.fired());
            std::thread([firing] { firing.fire(); }).join();
            for (const auto& t : tasks) t.join_blocking();
        }
        EXPECT_TRUE(firing.fired());
        EXPECT_EQ(firing.waiting(), 0u);
        for (int i = 0; i < c.waiters; ++i)
            EXPECT_EQ(ends[static_cast<std::size_t>(i)], i < c.aborted ? Aborted : Fired) << "waiter " << i;
        firing.fire();  // a second fire changes nothing
    }
}

// A task destroyed where it waits (the runtime shut down under it) leaves the signal, so a later fire
// touches no timer of the gone io_context.
TEST(Signal, AFireAfterTheRuntimeWentTouchesNothingOfIt) {
    Signal s;
    {
        Runtime rt(1, 1);
        rt.spawn([s]() -> Awaitable<void> { co_await s.wait(); });
        ASSERT_TRUE(test::eventually([&] { return s.waiting() == 1; }));
    }
    EXPECT_EQ(s.waiting(), 0u);
    s.fire();
    EXPECT_TRUE(s.fired());
}

TEST(Signal, AThreadWaitsForAFireFromAnother) {
    Signal s;
    EXPECT_FALSE(s.wait_blocking(Millis{1}));
    std::thread firing([s] { s.fire(); });
    EXPECT_TRUE(s.wait_blocking(std::chrono::minutes(1)));
    s.wait_blocking();  // fired: returns at once
    firing.join();
}

// Service calls find the pool and the closing flag of the runtime they run on.
TEST(Runtime, CodeHoldingOnlyAnExecutorFindsItsRuntime) {
    Runtime rt(1, 1);
    Runtime* found = rt.run_sync<Runtime*>([]() -> Awaitable<Runtime*> {
        co_return &Runtime::of(co_await asio::this_coro::executor);
    });
    EXPECT_EQ(found, &rt);
    asio::io_context other;
    EXPECT_THROW((void)Runtime::of(other.get_executor()), std::logic_error);
}

// At shutdown, a blocking job still running sees `closing` and is waited for.
TEST(Runtime, ShutdownTellsRunningJobsItIsClosingAndWaitsForThem) {
    Runtime rt(1, 1);
    std::atomic<bool> started{false}, ended{false};
    rt.spawn([&]() -> Awaitable<void> {
        auto job = blocking(rt.pool(), [&] {
            started = true;
            while (!rt.closing()) std::this_thread::yield();
            ended = true;
        });
        co_await job.wait();
    });
    ASSERT_TRUE(test::eventually([&] { return started.load(); }));
    EXPECT_FALSE(rt.closing());
    rt.shutdown();
    EXPECT_TRUE(ended);
}

}  // namespace runtime_test
}  // namespace zbc
