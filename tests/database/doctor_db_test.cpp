// The doctor with a real PostgreSQL behind a share: both PCs see it answer, and once it is stopped the
// doctor on each PC names the database as the hop that fails.
#include <gtest/gtest.h>

#include "support/db_servers.hpp"
#include "support/program_run.hpp"

namespace zbc::test {
namespace doctor_db_test {

// Runs two headless programs against one bridge simulator, one sharing a real PostgreSQL and one
// reaching it as a client, then runs the doctor command as a separate process on each one's home.
// The first round expects every database check to pass; the server is then stopped while both
// programs keep running, so the second round can fail at that hop alone. Both connections must be
// up before the first round.
bool connected(Headless& app) {
    return eventually([&] {
        Json l = app.call("list_connections");
        return l["ok"] == true && l["result"].size() == 1 && l["result"][0]["status"].is_object() &&
               l["result"][0]["status"]["state"] == "connected";
    });
}

TEST(DoctorDatabase, AStoppedPostgreSqlIsTheHopNamedOnBothPcs) {
    // Optional so that the server can be destroyed halfway through the test; its port is copied
    // now because the messages expected afterwards still need it.
    std::optional<PostgreSql> pg(std::in_place);
    const unsigned short pg_port = pg->port();
    BridgeSim sim;
    sim.admin({"room", "hq", "dbPort=" + std::to_string(pg_port), "dbKind=postgres"});
    const Json door = {{"timings", {{"restartFirst", 200}, {"probeReadTunnel", 3000}, {"probeRetryReadTunnel", 1000}}}};
    Headless::Options o{.env = {{"BRIDGE_URL", sim.url()}, {"BRIDGE_CONNECT_FRPC", double_path("frpc-relay").string()},
                                {"ZBC_TEST_DOOR", door.dump()}},
                        .args = {},
                        .home = std::nullopt,
                        .program = std::nullopt};
    Headless a(o), b(o);
    Json share = a.call("add_share", {{"code", sim.admin({"code", "server", "hq"})}});
    ASSERT_EQ(share["ok"], true) << share.dump();
    ASSERT_TRUE(connected(a));
    const unsigned short client_port = free_port();
    Json client = b.call("add_database", {{"code", sim.admin({"code", "client", "hq"})}, {"port", client_port}});
    ASSERT_EQ(client["ok"], true) << client.dump();
    ASSERT_TRUE(connected(b));

    auto doctor = [&](const Headless& pc) {
        auto env = home_env(pc.home());
        // The doctor gets the same bridge address, relay program and timings as the running
        // program, on top of the environment for its home.
        for (const auto& [k, v] : o.env) env[k] = v;
        Ran r = run_capture({program().string(), "doctor", "--json"}, env);
        return std::pair{r, Json::parse(r.out, nullptr, false)};
    };
    // Gives the first check whose hop is the database, or a null value, which then fails the
    // outcome comparison.
    auto database_of = [](const Json& report) {
        for (const auto& c : report["checks"])
            if (c["hop"] == "database") return c;
        return Json();
    };

    for (Headless* pc : {&a, &b}) {
        auto [ran, report] = doctor(*pc);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        Json db = database_of(report);
        EXPECT_EQ(db["outcome"], "ok") << ran.out;
        EXPECT_TRUE(db["text"].get<std::string>().starts_with("PostgreSQL ")) << db.dump();
    }

    // Destroys the server object and leaves both programs and their connections in place.
    pg.reset();
    struct Expect {
        Headless* pc;
        std::string id;
        std::string says;
    };
    // The PC with the server can name the silent port itself; the client PC sees just that the
    // relay connected and nothing came back. The exit status turns from 0 to 1 on both.
    for (const auto& e : {Expect{&a, share["result"]["id"], "Nothing answers on port " + std::to_string(pg_port) + " on this PC."},
                          Expect{&b, client["result"]["id"], "The relay connected, but the server's PostgreSQL did not answer"}}) {
        auto [ran, report] = doctor(*e.pc);
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        EXPECT_EQ(report["firstFailed"]["hop"], "database") << ran.out;
        EXPECT_EQ(report["firstFailed"]["connection"], e.id) << ran.out;
        EXPECT_NE(report["firstFailed"]["text"].get<std::string>().find(e.says), std::string::npos) << ran.out;
    }
}

}  // namespace doctor_db_test
}  // namespace zbc::test
