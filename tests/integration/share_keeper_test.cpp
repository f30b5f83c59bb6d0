// The share keeper and the client watcher inside one process: a real runtime, store and supervisor,
// with the local checks scripted by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/core.hpp"
#include "support/support.hpp"

namespace zbc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::TempDir;

// Local checks whose answers a test sets; every call is recorded with the thread it ran on.
class ScriptedChecks final : public LocalChecks {
public:
    struct Call {
        std::string what;  // "probe postgres 5432", "local 8080 /api/", "https 8443 /", "service 9000", "check a"
        std::thread::id thread;
        Clock::time_point at;
    };

    std::function<Result<Probe>(DbKind, std::uint16_t)> on_probe = [](DbKind, std::uint16_t) {
        return Probe{.ok = true, .product = "PostgreSQL"};
    };
    std::function<Result<Local>(std::uint16_t, const std::string&)> on_local = [](std::uint16_t, const std::string&) {
        return Local{.ok = true, .status = 200};
    };
    std::function<Result<Local>(std::uint16_t, const std::string&)> on_https = on_local;
    std::function<Result<Local>(std::uint16_t)> on_service = [](std::uint16_t) {
        return Local{.ok = true, .status = 200};
    };
    // Holds a check awaited in the task until this long has passed.
    Millis https_delay{0};
    std::function<void(const std::string&)> on_check = [](const std::string&) {};

    Result<Probe> probe(DbKind kind, std::uint16_t port, bool through_tunnel) const override {
        record(fmt::format("probe {} {}{}", db_kind_text(kind), port, through_tunnel ? " tunnel" : ""));
        return on_probe(kind, port);
    }
    Result<Local> local(std::uint16_t port, std::string path) const override {
        record(fmt::format("local {} {}", port, path));
        return on_local(port, path);
    }
    Awaitable<Result<Local>> local_https(std::uint16_t port, std::string path) const override {
        record(fmt::format("https {} {}", port, path));
        if (https_delay > 0ms) co_await sleep_for(https_delay);
        co_return on_https(port, path);
    }
    Awaitable<Result<Local>> service(std::uint16_t port) const override {
        record(fmt::format("service {}", port));
        co_return on_service(port);
    }
    std::string for_service(std::string_view problem) const override { return "service: " + std::string(problem); }
    Awaitable<void> check_database(Core, std::string id) const override {
        record("check " + id);
        on_check(id);
        co_return;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }
    std::vector<Call> calls_of(std::string_view prefix) const {
        std::vector<Call> out;
        for (auto& c : calls())
            if (c.what.starts_with(prefix)) out.push_back(c);
        return out;
    }

private:
    void record(std::string what) const {
        std::lock_guard lock(m_);
        calls_.push_back({std::move(what), std::this_thread::get_id(), Clock::now()});
    }
    mutable std::mutex m_;
    mutable std::vector<Call> calls_;
};

Connection database(std::string id, std::uint16_t port) {
    return Connection{.id = std::move(id), .kind = DatabaseKind{port, DbKind::MySql}, .customerName = "Acme",
                      .pcName = "PC", .server = "s", .createdAt = {}};
}
Connection share(std::string id) {
    return Connection{.id = std::move(id), .kind = ShareKind{"link-user"}, .customerName = "Acme", .pcName = "PC",
                      .server = "s", .createdAt = {}};
}

class Keeper : public ::testing::Test {
protected:
    void SetUp() override {
        Timings t = saved_;
        t.sharePass = 100ms;
        t.watcherFirst = 150ms;
        t.watcherPeriod = 400ms;
        t.listenConnect = 300ms;
        t.restartFirst = 50ms;
        t.stopPause = 20ms;
        tune(t);
        set_timings(t);
        runtime_ = std::make_unique<Runtime>();
        auto c = Core::create(*runtime_, dir_.path() / "data", dir_.path() / "no-frpc", [this] { ++notified_; }, checks_);
        ASSERT_TRUE(c) << c.error().message;
        core_ = *c;
    }
    void TearDown() override {
        runtime_->shutdown();
        core_.reset();
        runtime_.reset();
        set_timings(saved_);
    }
    virtual void tune(Timings&) {}

    Core& core() { return *core_; }
    void add(const Connection& c, std::string_view config = "", std::optional<std::string_view> secret = "s3cret") {
        ASSERT_TRUE(core().store().add(c, config, c.share() ? secret : std::nullopt));
    }
    std::optional<Status> status(const std::string& id) { return core().supervisor().status(id); }
    void remove(const std::string& id) {
        auto c = core();
        auto r = runtime_->run_sync<Result<void>>([c, id]() -> Awaitable<Result<void>> { co_return co_await c.remove(id); });
        ASSERT_TRUE(r) << r.error().message;
    }
    void stop_all() {
        auto c = core();
        runtime_->run_sync<bool>([c]() -> Awaitable<bool> {
            co_await c.stop_all();
            co_return true;
        });
    }

    Timings saved_ = timings();
    TempDir dir_;
    std::shared_ptr<ScriptedChecks> checks_ = std::make_shared<ScriptedChecks>();
    std::atomic<int> notified_{0};
    std::unique_ptr<Runtime> runtime_;
    std::optional<Core> core_;
};

// ---- The client watcher ----

TEST_F(Keeper, WatcherChecksOnlyConnectedClientsInStoredOrderFirstAfterItsPauseThenEachPeriod) {
    add(database("aaa", 15001));
    add(share("sss"));
    add(database("bbb", 15002));
    add(database("ccc", 15003));
    add(database("ddd", 15004));
    core().supervisor().set("aaa", State::Connected, std::nullopt);
    core().supervisor().set("sss", State::Connected, std::nullopt);
    core().supervisor().set("bbb", State::Connecting, std::nullopt);
    core().supervisor().set("ccc", State::Error, "x");
    // A failing check is ignored: the watcher goes on with the next connection and the next period.
    checks_->on_check = [](const std::string& id) {
        if (id == "aaa") throw std::runtime_error("check failed");
    };

    auto started = Clock::now();
    core().watch_clients();
    core().watch_clients();  // a repeated start keeps the running watcher
    ASSERT_TRUE(eventually([&] { return checks_->calls_of("check").size() >= 1; }));
    core().supervisor().set("bbb", State::Connected, std::nullopt);
    ASSERT_TRUE(eventually([&] { return checks_->calls_of("check bbb").size() >= 2; }));

    auto checks = checks_->calls_of("check");
    EXPECT_GE(checks.front().at - started, 150ms);
    std::vector<std::string> order;
    for (const auto& c : checks) order.push_back(c.what);
    // The first pass saw only aaa; every later pass aaa then bbb. Never a share, never an unconnected one.
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(order[0], "check aaa");
    for (std::size_t i = 1; i + 1 < order.size(); i += 2) {
        EXPECT_EQ(order[i], "check aaa") << i;
        EXPECT_EQ(order[i + 1], "check bbb") << i;
    }
    // One watcher: its passes are a whole period apart.
    auto a = checks_->calls_of("check aaa");
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_GE(a[i].at - a[i - 1].at, 550ms) << i;
}

TEST_F(Keeper, WatcherWithAnUnreadableListChecksNothingAndKeepsGoing) {
    add(database("aaa", 15001));
    core().supervisor().set("aaa", State::Connected, std::nullopt);
    test::write_file(core().store().folder() / "connections.json", "[{");
    core().watch_clients();
    std::this_thread::sleep_for(700ms);  // more than one pass would take; nothing may happen meanwhile
    EXPECT_TRUE(checks_->calls_of("check").empty());
    ASSERT_TRUE(core().store().save({database("aaa", 15001)}));
    EXPECT_TRUE(eventually([&] { return !checks_->calls_of("check aaa").empty(); }));
}

// ---- The keeper's life ----

TEST_F(Keeper, ALinkSecretThatCannotBeReadHaltsWithErrorAndKeepsTrying) {
    add(share("sss"), "", std::nullopt);
    core().watch_share(*core().store().list()->begin());
    ASSERT_TRUE(eventually([&] { return status("sss").has_value(); }));
    EXPECT_EQ(status("sss")->state, State::Error);
    EXPECT_EQ(status("sss")->message, "read the link secret It keeps trying.");
    EXPECT_FALSE(core().supervisor().is_running("sss"));
    EXPECT_EQ(core().live_keepers(), 1);
    // No facts before a first successful pass.
    EXPECT_EQ(core().list()->front().share, std::nullopt);
}

TEST_F(Keeper, AKeeperOfAnotherKindEndsAtOnce) {
    add(database("aaa", 15001));
    core().watch_share(database("aaa", 15001));
    EXPECT_TRUE(eventually([&] { return core().live_keepers() == 0; }));
    EXPECT_FALSE(status("aaa").has_value());
}

TEST_F(Keeper, RepeatedWatchLeavesOneKeeperAndRemoveOrStopAllLeavesNone) {
    add(share("sss"), "", std::nullopt);
    add(share("ttt"), "", std::nullopt);
    auto list = *core().store().list();
    for (int i = 0; i < 20; ++i) core().watch_share(list[0]);
    core().watch_share(list[1]);
    ASSERT_TRUE(eventually([&] { return core().live_keepers() == 2; }));

    remove("sss");
    EXPECT_EQ(core().live_keepers(), 1);  // remove returns only once its keeper ended
    EXPECT_FALSE(status("sss").has_value());

    // An abort that arrives before the new keeper first ran is not lost either.
    core().watch_share(list[1]);
    stop_all();
    EXPECT_EQ(core().live_keepers(), 0);
    EXPECT_TRUE(core().shared().watchers.copy().empty());
}

}  // namespace
}  // namespace zbc
