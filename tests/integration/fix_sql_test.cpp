// Setting up a SQL Server instance for remote access, through the manager.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/connections/core.hpp"
#include "core/checks/sqlcheck.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace fix_sql_test {

using namespace std::chrono_literals;

class FixSql : public ::testing::Test {
protected:
    void SetUp() override {
        // The keeper that a set-up starts asks the service: let it meet a closed local port.
        ::setenv("BRIDGE_URL", ("http://127.0.0.1:" + std::to_string(free_port())).c_str(), 1);
        saved_ = timings();
        Timings t;
        t.sqlSetupWait = 200ms;
        set_timings(t);
        auto c = Core::create(runtime_, dir_ / "data", "frpc", [] {});
        ASSERT_TRUE(c);
        core_.emplace(std::move(*c));
        ASSERT_TRUE(core_->store().add(Connection{"5ba2e0000002", ShareKind{"u"}, "Acme", "PC", "r", now_utc()}, "", "s"));
    }
    void TearDown() override {
        // Keepers started by a set-up read the timings: end them before the timings go back.
        if (core_) {
            Core c = *core_;
            runtime_.run_sync<void>([c]() -> Awaitable<void> { co_await c.stop_all(); });
        }
        core_.reset();
        runtime_owner_.reset();  // its service calls are ended and waited for here
        replace_sql_setup({});
        set_timings(saved_);
    }
    void share(DbKind kind, std::uint16_t port) {
        ShareInfo info;
        info.link.dbAccess = true;
        info.link.dbKind = kind;
        info.link.dbPort = port;
        core_->shared().share_infos.put("5ba2e0000002", info);
    }
    Result<void> fix(const std::string& id, const std::string& instance) {
        return runtime_.run_sync<Result<void>>([=, this] { return core_->fix_sql(id, instance); });
    }
    Timings saved_;
    std::unique_ptr<Runtime> runtime_owner_ = std::make_unique<Runtime>(2, 4);
    Runtime& runtime_ = *runtime_owner_;
    TempDir dir_;
    std::optional<Core> core_;
};

TEST_F(FixSql, ErrorsInOrder) {
    const std::string first = "Turn on remote database access for SQL Server in Zelk Bridge first.";
    EXPECT_EQ(fix("nope", "SQLEXPRESS").error().message, "Connection not found.");
    EXPECT_EQ(fix("5ba2e0000002", "SQLEXPRESS").error().message, first);  // no facts yet
    share(DbKind::MySql, 3306);
    EXPECT_EQ(fix("5ba2e0000002", "SQLEXPRESS").error().message, first);
    share(DbKind::SqlServer, 0);
    EXPECT_EQ(fix("5ba2e0000002", "SQLEXPRESS").error().message, first);
    share(DbKind::SqlServer, 1433);
    EXPECT_EQ(fix("5ba2e0000002", "SQLEXPRESS").error().message, "Setting up SQL Server from here works on Windows only.");
}

TEST_F(FixSql, SuccessPausesBeforeWatchingAgain) {
    std::mutex m;
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    std::thread::id setup_thread;
    replace_sql_setup([&](const std::string& instance, std::uint16_t port) -> std::optional<std::string> {
        std::lock_guard lock(m);
        asked.emplace_back(instance, port);
        setup_thread = std::this_thread::get_id();
        return std::nullopt;
    });
    share(DbKind::SqlServer, 1433);
    // The keeper started afresh asks the service for its link; keep that on a closed loopback port.
    ::setenv("BRIDGE_URL", ("http://127.0.0.1:" + std::to_string(free_port())).c_str(), 1);
    ASSERT_FALSE(core_->shared().watchers.get("5ba2e0000002").has_value());
    auto started = std::chrono::steady_clock::now();
    auto r = fix("5ba2e0000002", "SQLEXPRESS");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_TRUE(core_->shared().watchers.get("5ba2e0000002").has_value());
    EXPECT_TRUE(eventually([&] { return core_->live_keepers() >= 1; }));
    runtime_.run_sync<void>([this] { return core_->end_keepers("5ba2e0000002"); });
    EXPECT_TRUE(eventually([&] { return core_->live_keepers() == 0; }));
    ::unsetenv("BRIDGE_URL");
    std::lock_guard lock(m);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(std::string("SQLEXPRESS"), std::uint16_t{1433}));
    EXPECT_NE(setup_thread, std::this_thread::get_id());

    replace_sql_setup([](const std::string&, std::uint16_t) -> std::optional<std::string> { return "The service did not start."; });
    EXPECT_EQ(fix("5ba2e0000002", "SQLEXPRESS").error().message, "The service did not start.");
}

}  // namespace fix_sql_test
}  // namespace zbc::test
