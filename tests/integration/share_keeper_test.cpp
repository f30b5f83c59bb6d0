// The share keeper and the client watcher inside one process: a real runtime, store and supervisor,
// with the local checks scripted by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/connections/core.hpp"
#include "support/share_fixtures.hpp"
#include "support/support.hpp"

namespace zbc {
namespace share_keeper_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::Json;
using test::Answer;
using test::TempDir;

// Local checks whose answers a test sets; every call is recorded with the thread it ran on.
class ScriptedChecks final : public LocalChecks {
public:
    struct Call {
        std::string what;  // "probe postgres 5432", "local 8080 /api/", "https 8443 /", "service 9000", "check a"
        bool on_pool;      // on a worker thread of the blocking pool
        bool on_task;      // on a task thread
        Clock::time_point at;
    };
    // What the checks answer. A job of an ended keeper may still run, so it is swapped whole.
    struct Script {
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
        Millis https_delay{0};  // holds the HTTPS check, awaited in the task, this long
        std::function<void(const std::string&)> on_check = [](const std::string&) {};
    };

    Runtime* runtime = nullptr;

    // Starts afresh: this script, nothing recorded.
    void use(Script s) {
        std::lock_guard lock(m_);
        script_ = std::move(s);
        calls_.clear();
    }

    Result<Probe> probe(DbKind kind, std::uint16_t port, bool through_tunnel) const override {
        record(fmt::format("probe {} {}{}", db_kind_text(kind), port, through_tunnel ? " tunnel" : ""));
        return script().on_probe(kind, port);
    }
    Result<Local> local(std::uint16_t port, std::string path) const override {
        record(fmt::format("local {} {}", port, path));
        return script().on_local(port, path);
    }
    Awaitable<Result<Local>> local_https(std::uint16_t port, std::string path) const override {
        record(fmt::format("https {} {}", port, path));
        Script s = script();
        if (s.https_delay > 0ms) {
            co_await sleep_for(s.https_delay);
            record(fmt::format("https {} done", port));
        }
        co_return s.on_https(port, path);
    }
    Awaitable<Result<Local>> service(std::uint16_t port) const override {
        record(fmt::format("service {}", port));
        co_return script().on_service(port);
    }
    std::string for_service(std::string_view problem) const override { return "service: " + std::string(problem); }
    Awaitable<void> check_database(Core, std::string id) const override {
        record("check " + id);
        script().on_check(id);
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
        bool pool = runtime && runtime->pool().running_in_this_thread();
        bool task = runtime && runtime->context().get_executor().running_in_this_thread();
        calls_.push_back({std::move(what), pool, task, Clock::now()});
    }
    Script script() const {
        std::lock_guard lock(m_);
        return script_;
    }
    mutable std::mutex m_;
    Script script_;
    mutable std::vector<Call> calls_;
};

bool fs_exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }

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
        set_timings(t);
        ::setenv("BRIDGE_URL", links_.origin().c_str(), 1);
        runtime_ = std::make_unique<Runtime>();
        checks_->runtime = runtime_.get();
        // Every announcement reads the list back, as the window does.
        auto notify = [this] {
            ++notified_;
            if (ready_) (void)core_->list();
        };
        auto c = Core::create(*runtime_, dir_.path() / "data", test::double_path("frpc-standin"), notify, checks_);
        ASSERT_TRUE(c) << c.error().message;
        core_ = *c;
        ready_ = true;
    }
    void TearDown() override {
        stop_all();
        runtime_->shutdown();
        ready_ = false;
        core_.reset();
        runtime_.reset();
        set_timings(saved_);
        ::unsetenv("BRIDGE_URL");
    }

    Core& core() { return *core_; }
    void add(const Connection& c, std::string_view config = "", std::optional<std::string_view> secret = "s3cret") {
        ASSERT_TRUE(core().store().add(c, config, c.share() ? secret : std::nullopt));
    }
    std::optional<Status> status(const std::string& id) { return core().supervisor().status(id); }
    std::optional<ShareInfo> facts(const std::string& id) { return core().shared().share_infos.get(id); }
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
    test::LinkService links_;
    TempDir dir_;
    std::shared_ptr<ScriptedChecks> checks_ = std::make_shared<ScriptedChecks>();
    std::atomic<int> notified_{0};
    std::atomic<bool> ready_{false};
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
    ScriptedChecks::Script script;
    script.on_check = [](const std::string& id) {
        if (id == "aaa") throw std::runtime_error("check failed");
    };
    checks_->use(script);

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

// ---- Checking and publishing ----

struct CheckCase {
    const char* name;
    Json link;  // beyond the version and tunnel text
    std::function<void(ScriptedChecks::Script&)> script;
    std::vector<std::string> calls;  // of one pass, in order; "pool:" or "task:" where they ran
    Json facts;                       // what the share's JSON shows beyond the link's keys
};

TEST_F(Keeper, ChecksFollowTheLinkInOrderOnTheirThreadsAndTheirResultsArePublished) {
    test::Listener db, app;
    const unsigned short closed = test::free_port();
    const auto d = std::to_string(db.port()), a = std::to_string(app.port()), x = std::to_string(closed);
    auto fail_local = [](ScriptedChecks::Script& s) {
        s.on_service = [](std::uint16_t) { return Local{.ok = false, .problem = "Start the API, or check its port."}; };
        s.on_https = [](std::uint16_t, const std::string&) { return Local{.ok = false, .problem = "HTTPS?"}; };
    };
    const CheckCase cases[] = {
        {"everything plain, host route",
         {{"dbAccess", true}, {"dbPort", db.port()}, {"dbKind", "mysql"}, {"appAccess", true}, {"appPort", app.port()},
          {"appRoute", "host"},
          {"services", {{{"name", "plain"}, {"port", closed}}, {{"name", "tls"}, {"port", closed}, {"https", true}}}}},
         fail_local,
         {"pool:probe mysql " + d, "pool:local " + a + " /", "task:service " + x, "task:https " + x + " /"},
         {{"dbListening", true},
          {"appListening", true},
          {"database", {{"ok", true}, {"product", "PostgreSQL"}, {"version", nullptr}, {"problem", nullptr}, {"found", nullptr}}},
          {"api", {{"ok", true}, {"status", 200}, {"problem", nullptr}}},
          {"serviceChecks",
           {{{"ok", false}, {"status", nullptr}, {"problem", "service: Start the API, or check its port."}},
            {{"ok", false}, {"status", nullptr}, {"problem", "service: HTTPS?"}}}}}},
        {"HTTPS room API off the host route; database access off while something listens there",
         {{"dbAccess", false}, {"dbPort", db.port()}, {"appAccess", true}, {"appPort", app.port()}, {"appHttps", true},
          {"appRoute", "Host"}},
         [](ScriptedChecks::Script&) {},
         {"task:https " + a + " /api/"},
         {{"dbListening", false},
          {"appListening", true},
          {"database", nullptr},
          {"api", {{"ok", true}, {"status", 200}, {"problem", nullptr}}},
          {"serviceChecks", Json::array()}}},
        {"room API on port 0; nothing listens on the database port",
         {{"dbAccess", true}, {"dbPort", closed}, {"appAccess", true}, {"appPort", 0}},
         [](ScriptedChecks::Script&) {},
         {"pool:probe sqlserver " + x},
         {{"dbListening", false},
          {"appListening", false},
          {"database", {{"ok", true}, {"product", "PostgreSQL"}, {"version", nullptr}, {"problem", nullptr}, {"found", nullptr}}},
          {"api", nullptr},
          {"serviceChecks", Json::array()}}},
        {"checks that cannot complete: a throwing job loses both of its results",
         {{"dbAccess", true}, {"dbPort", db.port()}, {"appAccess", true}, {"appPort", app.port()},
          {"services", {{{"name", "plain"}, {"port", closed}}, {{"name", "tls"}, {"port", closed}, {"https", true}}}}},
         [](ScriptedChecks::Script& s) {
             s.on_probe = [](DbKind, std::uint16_t) -> Result<Probe> { throw std::runtime_error("probe broke"); };
             s.on_service = [](std::uint16_t) -> Result<Local> { return fail("could not run"); };
             s.on_https = [](std::uint16_t, const std::string&) -> Result<Local> { throw std::runtime_error("tls broke"); };
         },
         {"pool:probe sqlserver " + d, "task:service " + x, "task:https " + x + " /"},
         {{"dbListening", true},
          {"appListening", true},
          {"database", nullptr},
          {"api", nullptr},
          {"serviceChecks",
           {{{"ok", false}, {"status", nullptr}, {"problem", nullptr}},
            {{"ok", false}, {"status", nullptr}, {"problem", nullptr}}}}}},
        {"an HTTPS room API check that cannot complete",
         {{"appAccess", true}, {"appPort", app.port()}, {"appHttps", true}},
         [](ScriptedChecks::Script& s) { s.on_https = [](std::uint16_t, const std::string&) -> Result<Local> { return fail("no"); }; },
         {"task:https " + a + " /api/"},
         {{"dbListening", false}, {"appListening", true}, {"database", nullptr}, {"api", nullptr}, {"serviceChecks", Json::array()}}},
    };

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChecks::Script script;
        c.script(script);
        checks_->use(script);
        std::string id = fmt::format("cafe0000000{}", n++);
        add(share(id));
        links_.serve(Answer::json(200, test::link("v1", test::logs_in, c.link)));
        std::size_t before = links_.count();
        core().watch_share(*core().store().list()->rbegin());
        // Two passes, then the keeper ends and what it did is complete.
        ASSERT_TRUE(links_.wait_count(before + 2));
        ASSERT_TRUE(eventually([&] { return facts(id).has_value(); }));
        Json shown = share_info_to_json(*facts(id));
        remove(id);

        Json tail = Json::object();
        for (const char* key : {"dbListening", "appListening", "database", "api", "serviceChecks"}) tail[key] = shown[key];
        EXPECT_EQ(tail.dump(), c.facts.dump());
        EXPECT_EQ(shown["instances"], Json::array());

        std::vector<std::string> seen;
        for (const auto& call : checks_->calls())
            seen.push_back(std::string(call.on_pool ? "pool:" : call.on_task ? "task:" : "?:") + call.what);
        // Whole passes, and the start of the one that remove cut short.
        ASSERT_GE(seen.size(), c.calls.size()) << testing::PrintToString(seen);
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], c.calls[i % c.calls.size()]) << i;
    }
}

TEST_F(Keeper, EqualFactsAreAnnouncedOnceAndAChangedFactOnceMore) {
    const unsigned short port = test::free_port();
    add(share("sss"));
    links_.serve(Answer::json(200, test::link("v1", test::logs_in, {{"dbAccess", true}, {"dbPort", port}})));
    core().watch_share(*core().store().list()->begin());
    ASSERT_TRUE(eventually([&] { return status("sss") && status("sss")->state == State::Connected; }));
    ASSERT_TRUE(eventually([&] { return facts("sss").has_value(); }));
    EXPECT_FALSE(facts("sss")->dbListening);
    // connecting, connected and the facts; a callback may still be on its way when the change shows.
    ASSERT_TRUE(eventually([&] { return notified_ >= 3; }));

    int announced = notified_;
    ASSERT_TRUE(links_.wait_count(links_.count() + 3));
    EXPECT_EQ(notified_, announced);

    test::Listener db(port);
    ASSERT_TRUE(eventually([&] { return facts("sss")->dbListening; }));
    ASSERT_TRUE(links_.wait_count(links_.count() + 3));
    EXPECT_EQ(notified_, announced + 1);
}

TEST_F(Keeper, AnAbortDuringACheckEndsTheKeeperAtOnceAndNothingComesBack) {
    add(share("sss"));
    links_.serve(Answer::json(200, test::link("v1", test::logs_in,
                                            {{"services", {{{"name", "tls"}, {"port", 4443}, {"https", true}}}}})));
    ScriptedChecks::Script script;
    script.https_delay = 30s;
    checks_->use(script);
    core().watch_share(*core().store().list()->begin());
    ASSERT_TRUE(eventually([&] { return !checks_->calls_of("https 4443 /").empty(); }));
    ASSERT_TRUE(eventually([&] { return core().supervisor().is_running("sss"); }));
    std::size_t asked = links_.count();

    remove("sss");
    EXPECT_EQ(core().live_keepers(), 0);
    EXPECT_TRUE(checks_->calls_of("https 4443 done").empty());  // the check's wait was cut short
    EXPECT_FALSE(core().supervisor().is_running("sss"));
    EXPECT_FALSE(status("sss").has_value());
    EXPECT_FALSE(facts("sss").has_value());
    const auto toml = core().store().config_path("sss");
    EXPECT_FALSE(fs_exists(toml));
    std::this_thread::sleep_for(400ms);  // several passes' worth
    EXPECT_EQ(links_.count(), asked);
    EXPECT_FALSE(fs_exists(toml));
    EXPECT_FALSE(facts("sss").has_value());
}

}  // namespace share_keeper_test
}  // namespace zbc
