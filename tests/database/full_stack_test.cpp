// The whole flow on one machine, as a customer meets it: "PC A" shares a PostgreSQL and a MariaDB
// through the bridge simulator and its relay, "PC B" reaches both at 127.0.0.1 with their own clients,
// and revoking one link cuts A's share off until it is enabled again. Nothing the test started may
// outlive it.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <set>

#include "support/program_run.hpp"
#include "support/db_servers.hpp"
#include "support/processes.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace full_stack_test {

using namespace std::chrono_literals;

const std::string shared_pc_silent =
    "The shared PC does not answer through the Zelk relay: it may be off, offline or no longer sharing. Ask its owner "
    "to check Zelk Bridge Connect there; this comes back by itself.";
const std::string link_disabled =
    "This server's link is disabled in Zelk Bridge. It comes back by itself when it is enabled again.";

// One PC: the real program, headless, with the service and relay simulated and short periods.
Headless::Options pc(const BridgeSim& sim) {
    Headless::Options o;
    o.env["BRIDGE_URL"] = sim.url();
    o.env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-relay").string();
    o.env["ZBC_TEST_DOOR"] = R"({"timings": {"sharePass": 300, "restartFirst": 200, "restartAfterLong": 200}})";
    return o;
}

Json status_of(Headless& app, const std::string& id) {
    Json list = app.call("list_connections");
    if (list["ok"] != true) return nullptr;
    for (const auto& c : list["result"])
        if (c["id"] == id) return c.contains("status") ? c["status"] : Json(nullptr);
    return nullptr;
}

bool reaches(Headless& app, const std::string& id, const std::string& state) {
    return eventually([&] { return app.state(id) == state; }, 30s);
}

// What a client program printed, or how it failed.
std::string client_output(const std::vector<std::string>& argv, const fs::path& log) {
    fs::remove(log);
    int status = run(argv, log);
    std::string out = read_file(log);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

struct Database {
    std::string room;
    std::string kind;            // the room's dbKind
    unsigned short server_port;  // where it really listens on PC A
    // The database's own client asking the server, through 127.0.0.1:port, for its listening port.
    std::function<std::vector<std::string>(unsigned short port)> ask_port;
    std::string product;  // how check_database names it
    // Filled in by the flow.
    std::string share_id, client_id;
    unsigned short client_port = 0;
};

std::vector<std::string> psql(unsigned short port) {
    return {PostgreSql::bin("psql").string(), "-X", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres",
            "-d", "postgres", "-tAc", "select current_setting('port')"};
}

std::vector<std::string> mariadb(unsigned short port) {
    return {"mariadb", "--no-defaults", "--protocol=TCP", "--connect-timeout=10", "-h", "127.0.0.1", "-P",
            std::to_string(port), "-u", "root", "-N", "-B", "-e", "select @@port"};
}

void flow(BridgeSim& sim, std::vector<Database>& dbs, const fs::path& logs) {
    Headless a(pc(sim));
    Headless b(pc(sim));
    std::set<unsigned short> taken;
    for (auto& db : dbs) taken.insert(db.server_port);

    // PC A activates one server code per database; PC B redeems a client code for each on a port.
    for (auto& db : dbs) {
        sim.admin({"room", db.room, "customerName=\"Acme " + db.room + "\"", "dbKind=" + db.kind,
                   "dbPort=" + std::to_string(db.server_port)});
        auto share = a.call("add_share", {{"code", sim.admin({"code", "server", db.room})}});
        ASSERT_EQ(share["ok"], true) << share.dump();
        db.share_id = share["result"]["id"];
    }
    for (auto& db : dbs) ASSERT_TRUE(reaches(a, db.share_id, "connected")) << db.room << ": " << status_of(a, db.share_id);
    for (auto& db : dbs) {
        do db.client_port = free_port();
        while (!taken.insert(db.client_port).second);
        auto added = b.call("add_database", {{"code", sim.admin({"code", "client", db.room})}, {"port", db.client_port}});
        ASSERT_EQ(added["ok"], true) << added.dump();
        db.client_id = added["result"]["id"];
        EXPECT_EQ(added["result"]["kind"]["port"], db.client_port);
        EXPECT_EQ(added["result"]["kind"]["db"], db.kind);
    }
    for (auto& db : dbs) ASSERT_TRUE(reaches(b, db.client_id, "connected")) << db.room << ": " << status_of(b, db.client_id);

    // On PC B a real query through 127.0.0.1 is answered by PC A's own server.
    for (auto& db : dbs) {
        EXPECT_EQ(client_output(db.ask_port(db.client_port), logs / (db.room + ".log")), std::to_string(db.server_port))
            << db.room;
        auto checked = b.call("check_database", {{"id", db.client_id}});
        ASSERT_EQ(checked["ok"], true) << checked.dump();
        EXPECT_EQ(checked["result"]["ok"], true) << checked.dump();
        EXPECT_TRUE(checked["result"]["product"].get<std::string>().starts_with(db.product)) << checked.dump();
        EXPECT_EQ(checked["result"]["problem"], nullptr) << checked.dump();
    }

    // Revoking the first link cuts its share off with the plain message; the other link goes on.
    Database& revoked = dbs.front();
    sim.admin({"link", revoked.room, "disabled"});
    ASSERT_TRUE(reaches(a, revoked.share_id, "cutOff")) << status_of(a, revoked.share_id);
    EXPECT_EQ(status_of(a, revoked.share_id)["message"], link_disabled);
    // PC B's tunnel still listens, but what goes through it finds no shared PC: its card says so.
    EXPECT_NE(client_output(revoked.ask_port(revoked.client_port), logs / "revoked.log"), std::to_string(revoked.server_port));
    ASSERT_TRUE(reaches(b, revoked.client_id, "error")) << status_of(b, revoked.client_id);
    EXPECT_EQ(status_of(b, revoked.client_id)["message"], shared_pc_silent);
    for (std::size_t i = 1; i < dbs.size(); ++i) {
        EXPECT_EQ(a.state(dbs[i].share_id), "connected") << dbs[i].room;
        EXPECT_EQ(b.state(dbs[i].client_id), "connected") << dbs[i].room;
        EXPECT_EQ(client_output(dbs[i].ask_port(dbs[i].client_port), logs / "after.log"), std::to_string(dbs[i].server_port));
    }

    // Enabled again, it comes back by itself and PC B reads through it again.
    sim.admin({"link", revoked.room, "ok"});
    ASSERT_TRUE(reaches(a, revoked.share_id, "connected")) << status_of(a, revoked.share_id);
    EXPECT_TRUE(eventually([&] {
        return client_output(revoked.ask_port(revoked.client_port), logs / "again.log") == std::to_string(revoked.server_port);
    }, 20s)) << read_file(logs / "again.log");
    // A check through the tunnel that passes shows PC B's card connected again.
    EXPECT_EQ(b.call("check_database", {{"id", revoked.client_id}})["result"]["ok"], true);
    EXPECT_EQ(b.state(revoked.client_id), "connected") << status_of(b, revoked.client_id);

    // Both PCs end cleanly when their input ends, their tunnels with them.
    a.close_input();
    b.close_input();
    EXPECT_EQ(a.wait_exit(), 0) << a.error_text();
    EXPECT_EQ(b.wait_exit(), 0) << b.error_text();
}

TEST(FullStack, PcBReachesPcAsDatabasesUntilALinkIsRevokedAndNothingIsLeftBehind) {
    ProcessTag tag;
    {
        // The two servers start side by side: each takes seconds.
        auto pg_started = std::async(std::launch::async, [] { return std::make_unique<PostgreSql>(); });
        auto maria = std::make_unique<MariaDb>();
        auto pg = pg_started.get();
        BridgeSim sim;
        TempDir logs;
        std::vector<Database> dbs{
            {"postgres-room", "postgres", pg->port(), psql, "PostgreSQL", {}, {}, 0},
            {"mariadb-room", "mysql", maria->port(), mariadb, "MariaDB", {}, {}, 0},
        };
        flow(sim, dbs, logs.path());
    }
    std::vector<std::string> left;
    EXPECT_TRUE(eventually([&] { return (left = tag.alive()).empty(); }, 20s))
        << "still running: " << ::testing::PrintToString(left);
}

}  // namespace full_stack_test
}  // namespace zbc::test
